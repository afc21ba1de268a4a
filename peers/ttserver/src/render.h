// The query answer of ttserver as text or JSON.
#pragma once
#include <string>

#include "ttstore/store.h"

namespace trelmon::tt {

// Transactions (grouped by FlowID, in time order, each with its events) and links.
std::string renderText(Store& store, const QueryFilter& filter);
std::string renderJson(Store& store, const QueryFilter& filter);
// A value as text when every byte is printable, otherwise "0x" and hexadecimal.
std::string renderValue(const std::string& bytes);

}  // namespace trelmon::tt
