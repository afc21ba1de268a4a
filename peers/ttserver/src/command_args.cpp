// Parsing of ttserver's time and duration arguments.
#include "command_args.h"

#include <ctime>

#include "platform/root.h"

namespace trelmon::tt {

bool parseTime(const std::string& text, uint32_t& out) {
  // A plain number of up to 10 digits is taken as seconds. The check below rejects values such as
  // 9999999999, which has 10 digits but does not fit in 32 bits.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 10) {
    unsigned long v = std::stoul(text);
    if (v > 0xFFFFFFFFul) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
  // Each format must consume the whole text. The date-only form leaves the time at midnight, and
  // timegm reads the fields as UTC.
  for (const char* format : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d"}) {
    struct tm tmv {};
    const char* end = strptime(text.c_str(), format, &tmv);
    if (end == nullptr || *end != '\0') continue;
    time_t t = timegm(&tmv);
    if (t < 0 || t > static_cast<time_t>(0xFFFFFFFFll)) return false;
    out = static_cast<uint32_t>(t);
    return true;
  }
  return false;
}

bool parseRetention(const std::string& text, uint32_t& seconds) {
  if (text.size() < 2 || text.size() > 7) return false;
  const std::string digits = text.substr(0, text.size() - 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long n = std::stoul(digits);
  // The last character is the unit: d is days and h is hours. Any other letter gives unit 0, so
  // total is 0 and is rejected below; e.g. "30d" is 30 × 86400 = 2592000.
  const unsigned long unit = text.back() == 'd' ? 86400 : text.back() == 'h' ? 3600 : 0;
  const unsigned long total = n * unit;  // at most 999999 days: no overflow in 64 bits
  // The cap of 100 × 366 days, 3162240000 seconds, still fits in uint32_t.
  if (total == 0 || total > 100ul * 366 * 86400) return false;
  seconds = static_cast<uint32_t>(total);
  return true;
}

std::string defaultStorePath() { return trelmon::platform::root_directory() + "/ttserver/events.db"; }

}  // namespace trelmon::tt
