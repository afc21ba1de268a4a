// Host helpers.
#include "support/HostUtilities.h"

#include <cstring>
#include <string>

#include "platform/host.h"

namespace trelmon::domains::mb::userexit {

// A null buffer or a size below 1 leaves buffer untouched; otherwise it holds the DNS name cut at
// its first dot, so "node1.lan" gives "node1", or "[HostnameUnknown]" when the lookup fails.
void getHostName(char* buffer, int size) {
  if (buffer == nullptr || size < 1) return;
  std::string name;
  if (!platform::dns_host_name(name)) name = "[HostnameUnknown]";
  copyString(buffer, name.c_str(), size);
  if (char* dot = std::strchr(buffer, '.')) *dot = '\0';
}

uint32_t currentTimeMillis() {
  int64_t seconds = 0;
  int32_t milliseconds = 0;
  platform::unix_time_now(seconds, milliseconds);
  // Milliseconds since the epoch, kept modulo 2^32 by the unsigned arithmetic.
  return static_cast<uint32_t>(seconds) * 1000u + static_cast<uint32_t>(milliseconds);
}

void copyString(char* destination, const char* source, int size) {
  if (destination == nullptr || size < 1) return;
  if (source == nullptr) {
    destination[0] = '\0';
    return;
  }
  // Copies at most size - 1 bytes, then terminates: size 4 with "hello" gives "hel".
  size_t length = ::strnlen(source, static_cast<size_t>(size - 1));
  std::memcpy(destination, source, length);
  destination[length] = '\0';
}

}  // namespace trelmon::domains::mb::userexit
