// CRC-32C through the distribution's storage acceleration library, which picks the
// processor's crc32 instruction where there is one.
#include "recordlog/crc32c.h"

#include <isa-l/crc.h>

#include <climits>

namespace trelmon::recordlog {

uint32_t crc32c(uint32_t crc, const void* bytes, size_t length) {
  // The library neither inverts the register before nor after, and takes an int length.
  auto* at = static_cast<unsigned char*>(const_cast<void*>(bytes));
  uint32_t state = ~crc;
  while (length > 0) {
    const size_t part = length < static_cast<size_t>(INT_MAX) ? length : static_cast<size_t>(INT_MAX);
    state = crc32_iscsi(at, static_cast<int>(part), state);
    at += part;
    length -= part;
  }
  return ~state;
}

}  // namespace trelmon::recordlog
