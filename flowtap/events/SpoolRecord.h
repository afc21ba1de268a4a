// The bytes of one spooled event: how an EventRecord is written to the spool and read
// back (layout in SPOOL.md beside this file).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tracking/tracking_api.h"

namespace trelmon::domains::mb::userexit {

// Record framing: a 12-byte header (marker, payload length, checksum of length and
// payload), then the payload.
inline constexpr uint32_t kSpoolRecordMarker = 0x52535446;  // "FTSR" read as little-endian bytes
inline constexpr size_t kSpoolRecordHeader = 12;
// A payload longer than this is never written, and a header that claims more is damage.
inline constexpr uint32_t kMaxSpoolPayload = 1u << 20;

// Appends the framed record of event to out. False (out unchanged) when the event does
// not fit kMaxSpoolPayload.
bool appendSpoolRecord(const EventRecord& event, std::string& out);

// What a record at the start of bytes is.
enum class SpoolFrame {
  kWhole,      // a whole record whose checksum holds
  kIncomplete, // the header or the payload goes past the end of bytes
  kDamaged,    // no marker, an impossible length, or a checksum that does not hold
};
// Checks the record at bytes; for kWhole, size is the record's size with its header.
SpoolFrame checkSpoolFrame(const unsigned char* bytes, size_t available, size_t* size);

// An event read back from a spool payload: the record and the texts and nodes it
// points at. Reused from one event to the next; the record is valid until the next
// decode.
class SpooledEvent {
 public:
  // False when the payload does not hold a well-formed event (nothing is valid then).
  bool decode(const unsigned char* payload, size_t length);
  const EventRecord& record() const { return record_; }

 private:
  EventRecord record_{};
  std::string text_;              // every text, each followed by a 0
  std::vector<ValueNode> nodes_;  // every list's nodes, each list contiguous
  std::vector<std::pair<size_t, size_t>> textAt_;  // offsets of each node's name and value
};

}  // namespace trelmon::domains::mb::userexit
