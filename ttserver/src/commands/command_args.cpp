// Parsing of ttserver's arguments: options, times and durations, and where its default
// store is.
#include "commands/command_args.h"

#include "platform/root.h"

namespace trelmon::tt {

// Callers check done() first, since this reads argv_[next_] unchecked. An option needs "--" and a
// name, so "--" alone or "-x" is refused; seen_ remembers single-valued options so that a second
// use is refused.
std::string ArgReader::option() {
  current_ = argv_[next_++];
  if (current_.size() < 3 || current_.compare(0, 2, "--") != 0)
    throw BadArguments("unexpected argument '" + current_ + "'");
  if (!repeatable_.count(current_) && !seen_.insert(current_).second)
    throw BadArguments(current_ + " is given twice (it takes one value)");
  return current_;
}

std::string ArgReader::value() {
  // Takes the next argument whatever it is, even one beginning with "--".
  if (next_ >= argc_) throw BadArguments(current_ + " needs a value");
  return argv_[next_++];
}

uint32_t timeArgument(const std::string& option, const std::string& value) {
  uint32_t seconds = 0;
  if (!parseTime(value, seconds))
    throw BadArguments("bad time '" + value + "' for " + option +
                       " (seconds since 1970, YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS, UTC)");
  return seconds;
}

uint64_t countArgument(const std::string& option, const std::string& value) {
  // At most 18 digits stays below 2^64, so std::stoull cannot overflow.
  if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
    throw BadArguments("bad number '" + value + "' for " + option);
  return std::stoull(value);
}

bool parseRetention(const std::string& text, uint32_t& seconds) {
  // One unit letter after one to six digits. "30d" gives 30 * 86400 = 2592000; an unknown unit
  // makes total 0, which is refused below.
  if (text.size() < 2 || text.size() > 7) return false;
  const std::string digits = text.substr(0, text.size() - 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long n = std::stoul(digits);
  const unsigned long unit = text.back() == 'd' ? 86400 : text.back() == 'h' ? 3600 : 0;
  const unsigned long total = n * unit;  // at most 999999 days: no overflow in 64 bits
  // The bound, 3162240000 seconds, still fits in uint32_t.
  if (total == 0 || total > 100ul * 366 * 86400) return false;
  seconds = static_cast<uint32_t>(total);
  return true;
}

int refuseArguments(const char* command, const std::string& why, const char* usage) {
  // An empty command leaves out the space after "ttserver".
  std::fprintf(stderr, "ttserver%s%s: %s\nusage: %s(ttserver --help tells more)\n", *command ? " " : "", command,
               why.c_str(), usage);
  return 2;
}

std::string defaultStorePath() { return trelmon::platform::root_directory() + "/ttserver/events.db"; }

}  // namespace trelmon::tt
