// Framing, checking and resynchronising records of a record log.
#include "recordlog/record_log.h"

#include <cstring>

#include "recordlog/crc32c.h"

namespace trelmon::recordlog {

namespace {

// Little-endian on every platform this is built for; the layout is fixed so.
uint32_t loadU32(const unsigned char* at) {
  // Copying with memcpy reads the value even when the bytes are not aligned for a uint32_t.
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void storeU32(unsigned char* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

// Whether the few bytes given are the start of marker.
bool markerPrefix(const unsigned char* bytes, size_t available, uint32_t marker) {
  // Compares only the first available bytes (0 to 3) with the marker in memory order, so a cut
  // marker counts as a possible start.
  unsigned char whole[4];
  std::memcpy(whole, &marker, sizeof whole);
  return std::memcmp(bytes, whole, available) == 0;
}

// The checksum is continued from the four length bytes into the payload, as if both were one run,
// so a corrupted length field is also caught.
uint32_t recordChecksum(const Framing& framing, uint32_t length, const unsigned char* payload) {
  return framing.checksum(framing.checksum(0, &length, sizeof length), payload, length);
}

// Without an Accept function every whole record is accepted; otherwise the function sees only the
// payload, without the 12-byte header.
bool acceptable(const Accept& accept, const unsigned char* record, size_t size) {
  return !accept || accept(record + kRecordHeaderSize, size - kRecordHeaderSize);
}

// A kind as the header holds it: its first eight characters, padded with zeros.
std::array<char, kKindSize> kindBytes(const char* kind) {
  std::array<char, kKindSize> bytes{};
  // strnlen caps the copy at 8 bytes, so a longer kind is cut. For example, "abc" becomes a, b, c
  // followed by five zeros.
  std::memcpy(bytes.data(), kind, strnlen(kind, kKindSize));
  return bytes;
}

}  // namespace

Framing framing(uint32_t maxPayload) {
  // The bound is capped, so asking for 32 MiB yields kMaxPayloadLimit (16 MiB).
  return Framing{kRecordMarker, crc32c, maxPayload < kMaxPayloadLimit ? maxPayload : kMaxPayloadLimit};
}

std::array<unsigned char, kFileHeaderSize> fileHeader(const char* kind, const OwnerFields& fields) {
  std::array<unsigned char, kFileHeaderSize> header{};
  std::memcpy(header.data(), kMagic, sizeof kMagic);
  const auto kindField = kindBytes(kind);
  std::memcpy(header.data() + sizeof kMagic, kindField.data(), kKindSize);
  std::memcpy(header.data() + kOwnerFieldsOffset, fields.data(), fields.size());
  // Layout: magic at 0, kind at 8, owner fields at 16 to 59, and the CRC of bytes 0 to 59 at 60.
  const size_t crcAt = kFileHeaderSize - 4;
  storeU32(header.data() + crcAt, crc32c(0, header.data(), crcAt));
  return header;
}

Header readFileHeader(const unsigned char* bytes, size_t length, const char* kind, OwnerFields& fields) {
  const auto wanted = kindBytes(kind);
  // Order matters here. Without the magic, the bytes are another format. With the magic, a short
  // header or a bad checksum is damage. A valid header of another kind is kOtherFormat.
  if (length < sizeof kMagic || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return Header::kOtherFormat;
  if (length < kFileHeaderSize) return Header::kDamaged;
  const size_t crcAt = kFileHeaderSize - 4;
  if (crc32c(0, bytes, crcAt) != loadU32(bytes + crcAt)) return Header::kDamaged;
  if (std::memcmp(bytes + sizeof kMagic, wanted.data(), kKindSize) != 0) return Header::kOtherFormat;
  std::memcpy(fields.data(), bytes + kOwnerFieldsOffset, fields.size());
  return Header::kValid;
}

void sealRecord(const Framing& framing, unsigned char* record, uint32_t length) {
  storeU32(record, framing.marker);
  storeU32(record + 4, length);
  storeU32(record + 8, recordChecksum(framing, length, record + kRecordHeaderSize));
}

bool appendRecord(const Framing& framing, const void* payload, size_t length, std::string& out) {
  // The refusal comes before the resize, so out is unchanged. Because maxPayload fits a uint32_t,
  // the length cast below keeps every bit.
  if (length > framing.maxPayload) return false;
  const size_t start = out.size();
  out.resize(start + kRecordHeaderSize + length);
  auto* record = reinterpret_cast<unsigned char*>(&out[start]);
  // With a length of 0 the copy is skipped, so a null payload is never passed to memcpy.
  if (length > 0) std::memcpy(record + kRecordHeaderSize, payload, length);
  sealRecord(framing, record, static_cast<uint32_t>(length));
  return true;
}

Frame checkRecord(const Framing& framing, const unsigned char* bytes, size_t available, size_t* size) {
  // A cut marker or length is not yet damage: the rest may still come.
  if (available < 4) return markerPrefix(bytes, available, framing.marker) ? Frame::kIncomplete : Frame::kDamaged;
  if (loadU32(bytes) != framing.marker) return Frame::kDamaged;
  if (available < kRecordHeaderSize) return Frame::kIncomplete;
  const uint32_t length = loadU32(bytes + 4);
  if (length > framing.maxPayload) return Frame::kDamaged;
  // At least 12 bytes are present here, so the subtraction cannot wrap. For example, with
  // available 20 and length 10, 8 < 10 gives kIncomplete.
  if (available - kRecordHeaderSize < length) return Frame::kIncomplete;
  // The checksum is tested last, only once the whole payload is present.
  if (recordChecksum(framing, length, bytes + kRecordHeaderSize) != loadU32(bytes + 8)) return Frame::kDamaged;
  *size = kRecordHeaderSize + length;
  return Frame::kWhole;
}

Step nextStep(const Framing& framing, const unsigned char* bytes, size_t available, bool final,
              const Accept& accept) {
  if (available == 0) return {Step::kMore, 0};
  size_t size = 0;
  const Frame here = checkRecord(framing, bytes, available, &size);
  if (here == Frame::kWhole && acceptable(accept, bytes, size)) return {Step::kRecord, size};
  // With final set, an incomplete record is a torn tail and falls through to the damage scan.
  if (here == Frame::kIncomplete && !final) return {Step::kMore, 0};
  // Damage: the next place where a record starts that holds, or may hold once the
  // bytes after it come.
  const auto first = static_cast<unsigned char>(framing.marker & 0xFF);
  // The scan starts at 1, so each damage step moves forward at least one byte. Only bytes equal to
  // the marker's first stored byte are tried as starts.
  for (size_t next = 1; next < available; ++next) {
    if (bytes[next] != first) continue;
    const Frame candidate = checkRecord(framing, bytes + next, available - next, &size);
    if ((candidate == Frame::kWhole && acceptable(accept, bytes + next, size)) ||
        (candidate == Frame::kIncomplete && !final)) {
      return {Step::kDamage, next};
    }
  }
  // No resynchronisation point was found, so every byte given is damage.
  return {Step::kDamage, available};
}

}  // namespace trelmon::recordlog
