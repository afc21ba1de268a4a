// Times as the server's commands and the viewer take them.
#pragma once
#include <cstdint>
#include <string>

namespace trelmon::tt {

// Seconds since 1970, or UTC text: YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS
// (the last two with an optional Z). False when text is none of these, names a day or
// time that does not exist (2026-02-30, 24:00), or lies outside 1970 to 2106.
bool parseTime(const std::string& text, uint32_t& out);

}  // namespace trelmon::tt
