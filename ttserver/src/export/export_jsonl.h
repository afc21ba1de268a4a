// One event as one line of JSON (the shape is described in EXPORT.md).
#pragma once
#include <string>

#include "ttstore/store.h"

namespace trelmon::tt {

// Appends the event's JSON object and a line feed to out.
void appendEventJsonl(const StoredEvent& event, std::string& out);

}  // namespace trelmon::tt
