/*
 * Turns a time given as digits or as UTC text into seconds since 1970 that fit a uint32_t. Digits
 * are taken as seconds; otherwise three date forms are tried in turn, and a date counts only when
 * timegm leaves each field as written.
 */
#include "query/time_text.h"

#include <ctime>

namespace trelmon::tt {

bool parseTime(const std::string& text, uint32_t& out) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    // More than ten digits is always beyond 4294967295, so stoull never sees such a number.
    if (text.size() > 10) return false;
    unsigned long long v = std::stoull(text);
    if (v > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
  struct Form {
    const char* format;
    bool zone;  // a trailing Z (UTC) may follow
  };
  for (Form form : {Form{"%Y-%m-%dT%H:%M:%S", true}, Form{"%Y-%m-%dT%H:%M", true}, Form{"%Y-%m-%d", false}}) {
    struct tm tmv {};
    const char* end = strptime(text.c_str(), form.format, &tmv);
    // A form must reach the end of text, or where allowed one Z and then the end.
    if (end == nullptr || !(*end == '\0' || (form.zone && end[0] == 'Z' && end[1] == '\0'))) continue;
    // timegm would carry a day that does not exist (2026-02-30) into the next month.
    const struct tm asGiven = tmv;
    time_t t = timegm(&tmv);
    if (tmv.tm_year != asGiven.tm_year || tmv.tm_mon != asGiven.tm_mon || tmv.tm_mday != asGiven.tm_mday ||
        tmv.tm_hour != asGiven.tm_hour || tmv.tm_min != asGiven.tm_min || tmv.tm_sec != asGiven.tm_sec)
      return false;
    if (t < 0 || t > static_cast<time_t>(0xFFFFFFFFll)) return false;
    out = static_cast<uint32_t>(t);
    return true;
  }
  return false;
}

}  // namespace trelmon::tt
