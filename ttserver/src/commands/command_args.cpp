// Parsing of ttserver's duration arguments and where its default store is.
#include "commands/command_args.h"

#include "platform/root.h"

namespace trelmon::tt {

bool parseRetention(const std::string& text, uint32_t& seconds) {
  if (text.size() < 2 || text.size() > 7) return false;
  const std::string digits = text.substr(0, text.size() - 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long n = std::stoul(digits);
  const unsigned long unit = text.back() == 'd' ? 86400 : text.back() == 'h' ? 3600 : 0;
  const unsigned long total = n * unit;  // at most 999999 days: no overflow in 64 bits
  if (total == 0 || total > 100ul * 366 * 86400) return false;
  seconds = static_cast<uint32_t>(total);
  return true;
}

std::string defaultStorePath() { return trelmon::platform::root_directory() + "/ttserver/events.db"; }

}  // namespace trelmon::tt
