// Host helpers: the short host name, a millisecond clock and a bounded copy.
#pragma once
#include <cstddef>
#include <cstdint>

namespace trelmon::domains::mb::userexit {

// Fills buffer (size bytes) with the host name up to its first "."; the name is
// cut to size - 1 characters. "[HostnameUnknown]" when the name cannot be read.
void getHostName(char* buffer, int size);

// Wall-clock milliseconds since 1970, in wrapping unsigned 32-bit arithmetic.
uint32_t currentTimeMillis();

// Copies at most size - 1 characters and always terminates; a null source
// yields "". Does nothing for a null destination or a size below 1.
void copyString(char* destination, const char* source, int size);

}  // namespace trelmon::domains::mb::userexit
