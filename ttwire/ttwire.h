// The frames between the tracking library and the tracking server (FORMAT.md beside
// this file): encoding from the tracking API's record, decoding into plain structs.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tracking/event_types.h"
#include "tracking/tracking_api.h"

namespace trelmon::tt {

inline constexpr uint8_t kWireVersion = 1;
inline constexpr uint8_t kFrameHello = 1;
inline constexpr uint8_t kFrameEvent = 2;
inline constexpr uint8_t kFrameAck = 3;
inline constexpr size_t kFrameHeader = 6;            // length, version, kind
inline constexpr uint32_t kMaxFrameBody = 1u << 20;  // a longer frame is refused
inline constexpr size_t kMaxListEntries = 4096;
inline constexpr size_t kAckFrameSize = kFrameHeader + 8;
inline constexpr size_t kHelloFrameSize = kFrameHeader + 16;  // without a token
inline constexpr size_t kMaxTokenBytes = 1024;

using SessionId = std::array<uint8_t, 16>;

struct Value {
  std::string name;
  std::string bytes;
  bool operator==(const Value& o) const { return name == o.name && bytes == o.bytes; }
};
using ValueList = std::vector<Value>;

// One event as the server sees it.
struct Event {
  int32_t type = 0;  // see tracking/event_types.h
  uint32_t seconds = 0;
  uint32_t fraction = 0;
  int32_t blocked = 0;
  int32_t horizontalCallerType = 0;
  int32_t verticalCallerType = 0;
  std::string transactionId;
  std::string horizontalLinkId;
  std::string verticalLinkId;
  ValueList transactionData;
  ValueList horizontalStitchIds;
  ValueList verticalStitchIds;
  ValueList horizontalContext;
  ValueList verticalContext;
  bool operator==(const Event& o) const;
};

// One decoded frame body.
struct Frame {
  uint8_t kind = 0;
  SessionId session{};  // HELLO
  std::string token;    // HELLO: the client's secret, empty when it sent none
  uint64_t seq = 0;     // EVENT, ACK
  Event event;          // EVENT
};

// Appends one EVENT frame for record with seq to out. Returns false (out unchanged)
// when the record does not fit a frame: a text or value over 65535 bytes, a list over
// kMaxListEntries entries (also a list that loops), or a body over kMaxFrameBody.
bool encodeEvent(const EventRecord& record, uint64_t seq, std::string& out);
// A HELLO carries token only when it is not empty, so that a client without one sends
// the HELLO every server version reads. False (out unchanged) for a token over
// kMaxTokenBytes.
bool encodeHello(const SessionId& session, std::string& out, const std::string& token = "");
void encodeAck(uint64_t seq, std::string& out);

// The length a link id of the record really has: the record carries only its low 8
// bits, so the NUL-terminated text is measured and its length taken when it agrees.
size_t linkIdLength(const char* text, uint8_t lengthByte);

// The body length in a frame header (4 bytes at header).
uint32_t frameBodyLength(const unsigned char* header);
// Decodes a frame body (version, kind, fields). Returns false and names the fault
// in error when the body is malformed.
bool decodeFrame(const unsigned char* body, size_t length, Frame& out, std::string& error);
// Decodes an EVENT frame body into out, reusing the room its strings and lists
// already have (every field is overwritten); lists, when given, gets the bytes of the
// five lists as the body carries them, which is encodeList's form of each list in
// turn. False with the fault in error for a malformed body or another kind of frame.
bool decodeEventFrame(const unsigned char* body, size_t length, uint64_t& seq, Event& out, std::string& error,
                      std::string* lists = nullptr);

// A list encoded as in a frame (count, entries); the store keeps lists this way.
void encodeList(const ValueList& list, std::string& out);
bool decodeList(const unsigned char* data, size_t length, ValueList& out);

// An EventRecord with its texts and nodes, built from an Event (tests, benchmarks,
// the fuzzer's round trip).
class RecordHolder {
 public:
  explicit RecordHolder(const Event& event);
  RecordHolder(const RecordHolder&) = delete;
  RecordHolder& operator=(const RecordHolder&) = delete;
  const EventRecord& record() const { return record_; }

 private:
  const ValueNode* build(const ValueList& list);
  Event event_;
  std::deque<ValueNode> nodes_;
  EventRecord record_{};
};

}  // namespace trelmon::tt
