// What ttserver's commands read from their arguments: times, durations, the store.
#pragma once
#include <cstdint>
#include <string>

namespace trelmon::tt {

// Seconds since 1970, YYYY-MM-DDTHH:MM:SS or YYYY-MM-DD (UTC). False when text is
// none of these or lies outside 1970 to 2106.
bool parseTime(const std::string& text, uint32_t& out);

// A retention such as "30d" or "12h" in seconds. False for anything else (no unit,
// zero, or more than 100 years).
bool parseRetention(const std::string& text, uint32_t& seconds);

// The default store, $TRELMON_ROOT/ttserver/events.db (nothing is created).
std::string defaultStorePath();

}  // namespace trelmon::tt
