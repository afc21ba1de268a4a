// The record log: files of framed, checksummed records that are appended to and read
// back in order, with damage skipped (the format and its rules are in README.md
// beside this folder's include/).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace trelmon::recordlog {

// File header: magic, the owner's kind, the owner's fields, CRC-32C of all before it.
inline constexpr char kMagic[8] = {'T', 'R', 'E', 'C', 'L', 'O', 'G', '1'};
inline constexpr size_t kFileHeaderSize = 64;
inline constexpr size_t kKindSize = 8;
inline constexpr size_t kOwnerFieldsOffset = 16;
inline constexpr size_t kOwnerFieldsSize = 44;

// Record: marker, payload length, CRC-32C of the four length bytes and the payload.
inline constexpr uint32_t kRecordMarker = 0x474F4C52;  // "RLOG" read as little-endian bytes
inline constexpr size_t kRecordHeaderSize = 12;
// No log takes payloads above this, whatever its own bound.
inline constexpr uint32_t kMaxPayloadLimit = 16u << 20;

using Checksum = uint32_t (*)(uint32_t crc, const void* bytes, size_t length);

// How records are framed: this log's framing, or an earlier spool format's that
// only differs in its marker and checksum.
struct Framing {
  uint32_t marker;
  Checksum checksum;
  uint32_t maxPayload;  // a header that claims more is damage
};
// This log's framing for payloads of at most maxPayload (<= kMaxPayloadLimit) bytes.
Framing framing(uint32_t maxPayload);

// The header of a new log file of kind (up to 8 characters) with the owner's fields.
using OwnerFields = std::array<unsigned char, kOwnerFieldsSize>;
std::array<unsigned char, kFileHeaderSize> fileHeader(const char* kind, const OwnerFields& fields);
// What a file header says: false when bytes are no log header of kind, or its checksum
// does not hold.
enum class Header { kValid, kOtherFormat, kDamaged };
Header readFileHeader(const unsigned char* bytes, size_t length, const char* kind, OwnerFields& fields);

// Appends a framed record of payload to out; false (out unchanged) when it is longer
// than framing.maxPayload.
bool appendRecord(const Framing& framing, const void* payload, size_t length, std::string& out);
// Writes the 12-byte header in front of a payload already placed at record + 12.
void sealRecord(const Framing& framing, unsigned char* record, uint32_t length);

// What the bytes at a place in a log are.
enum class Frame {
  kWhole,       // a whole record whose checksum holds
  kIncomplete,  // the header or the payload goes past the bytes given
  kDamaged,     // no marker, an impossible length, or a checksum that does not hold
};
Frame checkRecord(const Framing& framing, const unsigned char* bytes, size_t available, size_t* size);

// Tells whether a whole record's payload is one its owner can use; one that is not
// is damage like a bad checksum. Empty: every payload is.
using Accept = std::function<bool(const unsigned char* payload, size_t length)>;

// One step of reading: a record, damage to skip, or the need for more bytes.
struct Step {
  enum Kind { kRecord, kDamage, kMore } kind;
  size_t size;  // of the record with its header, or of the damage to skip
};
// Reads the step at bytes. final says that no byte follows those given (the file
// ends there and is no longer written): a record cut there is a torn tail, which is
// damage. Damage runs to the next place where an acceptable whole record starts (or
// one that may, when more bytes can follow), or to the end of the bytes. Without
// bytes (available 0) there is nothing to read: kMore.
Step nextStep(const Framing& framing, const unsigned char* bytes, size_t available, bool final,
              const Accept& accept);

}  // namespace trelmon::recordlog
