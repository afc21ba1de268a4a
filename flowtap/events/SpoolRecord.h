// The bytes of one spooled event: how an EventRecord is written to the spool and read
// back. Records are framed by the record log (recordlog/README.md, which also gives
// this payload's layout).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "recordlog/record_log.h"
#include "tracking/tracking_api.h"

namespace trelmon::domains::mb::userexit {

// A payload longer than this is never written, and a header that claims more is damage.
inline constexpr uint32_t kMaxSpoolPayload = 1u << 20;
inline constexpr size_t kSpoolRecordHeader = recordlog::kRecordHeaderSize;

// How this version frames spool records, and how the spool segments of earlier
// versions did (their own marker, the same checksum).
recordlog::Framing spoolFraming();
recordlog::Framing earlierSpoolFraming();

// Appends the framed record of event to out. False (out unchanged) when the event does
// not fit kMaxSpoolPayload.
bool appendSpoolRecord(const EventRecord& event, std::string& out);

// An event read back from a spool payload: the record and the texts and nodes it
// points at. Reused from one event to the next; the record is valid until the next
// decode.
class SpooledEvent {
 public:
  // False when the payload does not hold a well-formed event (nothing is valid then).
  bool decode(const unsigned char* payload, size_t length) { return read(payload, length, this); }
  // Whether the payload holds a well-formed event, checked without copying anything.
  static bool wellFormed(const unsigned char* payload, size_t length) {
    return read(payload, length, nullptr);
  }
  const EventRecord& record() const { return record_; }

 private:
  static bool read(const unsigned char* payload, size_t length, SpooledEvent* build);

  EventRecord record_{};
  // Every text, each followed by a 0; never smaller than the last payload, so it
  // does not move while the record points into it. A vector, not a string: a
  // string's short texts would move with the object.
  std::vector<char> text_;
  std::vector<ValueNode> nodes_;  // every list's nodes, each list contiguous
};

}  // namespace trelmon::domains::mb::userexit
