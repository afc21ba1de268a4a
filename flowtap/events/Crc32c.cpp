// CRC-32C with the SSE 4.2 instruction (eight bytes a step), or a byte table.
#include "events/Crc32c.h"

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace trelmon::domains::mb::userexit {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // reflected Castagnoli polynomial

struct Table {
  uint32_t entries[256];
  Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t crc = i;
      // One shift per bit: shift right, and XOR the polynomial when the bit shifted out was 1.
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? kPolynomial : 0);
      entries[i] = crc;
    }
  }
};

uint32_t bytewise(uint32_t crc, const unsigned char* at, size_t length) {
  // A function-local static: the table is built on the first call, and C++ makes that
  // initialisation thread-safe.
  static const Table table;
  // One byte per step: the low byte of crc XOR the input picks the entry, which is XORed with crc
  // shifted right by eight.
  for (size_t i = 0; i < length; ++i) crc = table.entries[(crc ^ at[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// The target attribute allows SSE 4.2 intrinsics in this function alone; it is called only after
// hasInstruction() returns true.
__attribute__((target("sse4.2"))) uint32_t instruction(uint32_t crc, const unsigned char* at, size_t length) {
  uint64_t wide = crc;
  for (; length >= 8; at += 8, length -= 8) {
    uint64_t word;
    // memcpy reads eight bytes at any alignment.
    std::memcpy(&word, at, sizeof word);
    wide = _mm_crc32_u64(wide, word);
  }
  uint32_t narrow = static_cast<uint32_t>(wide);
  for (; length > 0; ++at, --length) narrow = _mm_crc32_u8(narrow, *at);
  return narrow;
}

bool hasInstruction() {
  // The CPU is queried once; later calls read the cached answer.
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

uint32_t crc32c(uint32_t crc, const void* bytes, size_t length) {
  const auto* at = static_cast<const unsigned char*>(bytes);
  // Because of the inversions on entry and exit, a caller starts with 0 and chains calls:
  // crc32c(crc32c(0, a, n), b, m) is the CRC of a followed by b.
  crc = ~crc;
#if defined(__x86_64__)
  if (hasInstruction()) return ~instruction(crc, at, length);
#endif
  return ~bytewise(crc, at, length);
}

}  // namespace trelmon::domains::mb::userexit
