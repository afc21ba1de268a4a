// What ttserver's commands read from their arguments: times, durations, the store.
#pragma once
#include <cstdint>
#include <string>

#include "query/stitching.h"  // parseStitchWindow, for --stitch-window
#include "query/time_text.h"  // parseTime, for the commands' TIME arguments

namespace trelmon::tt {

// A retention such as "30d" or "12h" in seconds. False for anything else (no unit,
// zero, or more than 100 years).
bool parseRetention(const std::string& text, uint32_t& seconds);

// The default store, $TRELMON_ROOT/ttserver/events.db (nothing is created).
std::string defaultStorePath();

}  // namespace trelmon::tt
