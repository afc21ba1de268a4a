// CRC-32C (Castagnoli), the checksum of every record log.
#pragma once
#include <cstddef>
#include <cstdint>

namespace trelmon::recordlog {

// Continues crc (0 to start) over length bytes. crc32c("123456789") is 0xE3069283.
uint32_t crc32c(uint32_t crc, const void* bytes, size_t length);

}  // namespace trelmon::recordlog
