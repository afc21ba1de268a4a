// Encoding and decoding of the tracking frames (FORMAT.md).
#include "ttwire.h"

#include <cstring>

namespace trelmon::tt {
namespace {

// Writes the value low byte first, so 0x1234 appends 0x34 then 0x12; putU32 and putU64 follow the
// same little-endian order.
void putU16(std::string& out, uint16_t v) {
  char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  out.append(b, 2);
}
void putU32(std::string& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(b, 4);
}
void putU64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(b, 8);
}
// Appends a 2-byte length and then the bytes. If n is over 0xFFFF, or if data is null while n is
// not zero, it returns false before appending anything.
bool putBytes(std::string& out, const void* data, size_t n) {
  if (n > 0xFFFF || (n > 0 && data == nullptr)) return false;
  putU16(out, static_cast<uint16_t>(n));
  if (n > 0) out.append(static_cast<const char*>(data), n);
  return true;
}
// An event frame is measured first and then written in place with one resize of
// the output: appending it piece by piece took dozens of appends per event.
// The limits are those of the decoder: no value over 0xFFFF bytes, no list over
// kMaxListEntries entries (a list that loops ends there), no body over kMaxFrameBody.
// Measuring keeps what it counted (each list's entries, the first names' lengths),
// so that writing does not walk the lists or measure the names a second time.
struct FrameSize {
  // One slot per list that encodeEvent passes to nodes(), in the same order. FrameWriter reads the
  // slots back in that order.
  static constexpr size_t kLists = 5;
  // Only the first 64 names keep their measured length. FrameWriter measures any later name again
  // with the same cap, so the lengths still agree.
  static constexpr size_t kKeptNames = 64;
  size_t body = 0;
  bool ok = true;
  uint16_t entries[kLists] = {};
  size_t lists = 0;
  uint16_t nameLengths[kKeptNames];
  size_t names = 0;
  // Counts the 2-byte prefix and n even when the value is refused. Once ok is false it stays
  // false, and the caller checks it only at the end.
  void bytes(const void* data, size_t n) {
    if (n > 0xFFFF || (n > 0 && data == nullptr)) ok = false;
    body += 2 + n;
  }
  // Adds 2 bytes for the list's count, then each entry. The loop stops at the first fault. The
  // check runs before each entry is added, so a looping list stops after kMaxListEntries entries
  // or once the body passes kMaxFrameBody. An early return leaves lists unincremented, but ok is
  // then false, so nothing is written.
  void nodes(const ValueNode* head) {
    body += 2;
    size_t count = 0;
    for (const ValueNode* n = head; n != nullptr && ok; n = n->next) {
      if (++count > kMaxListEntries || body > kMaxFrameBody) {
        ok = false;
        return;
      }
      // The cap of 0x10000 makes a name of 65536 or more bytes measure as 0x10000, which bytes()
      // then refuses. Its cut-down uint16 entry is never used, because the frame is not written.
      const size_t length = n->name != nullptr ? ::strnlen(n->name, 0x10000) : 0;
      if (names < kKeptNames) nameLengths[names++] = static_cast<uint16_t>(length);
      bytes(n->name, length);
      bytes(n->value, n->length);
    }
    entries[lists++] = static_cast<uint16_t>(count);
  }
};

// Writes a frame that FrameSize measured and found within the limits.
struct FrameWriter {
  // The write cursor into the room encodeEvent resized. It advances by exactly the bytes that
  // FrameSize counted.
  char* at;
  const FrameSize& size;
  size_t lists = 0;
  size_t names = 0;
  void u8(uint8_t v) { *at++ = static_cast<char>(v); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v & 0xFF));
    u8(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
  }
  void bytes(const void* data, size_t n) {
    u16(static_cast<uint16_t>(n));
    if (n > 0) std::memcpy(at, data, n);
    at += n;
  }
  // Walks exactly the number of nodes FrameSize counted, not until a null next. The lists must be
  // the same pointers, passed in the same order, as when measuring.
  void nodes(const ValueNode* head) {
    uint16_t count = size.entries[lists++];
    u16(count);
    for (const ValueNode* n = head; count > 0; n = n->next, --count) {
      // A null name is written as an empty text, which matches the length of 0 that measuring gave
      // it.
      const char* name = n->name != nullptr ? n->name : "";
      const size_t length = names < size.names ? size.nameLengths[names++] : ::strnlen(name, 0x10000);
      bytes(name, length);
      bytes(n->value, n->length);
    }
  }
};

// The length field counts the body that follows it, and the body includes the version and kind
// bytes. That is why callers pass 2 plus the field bytes.
void putHeader(std::string& out, uint32_t bodyLength, uint8_t kind) {
  putU32(out, bodyLength);
  out.push_back(static_cast<char>(kWireVersion));
  out.push_back(static_cast<char>(kind));
}

// Bounds-checked reader over one frame body.
struct Reader {
  const unsigned char* p;
  size_t left;
  bool ok = true;
  // A failed read leaves the destination as it was, so u8 through u64 return 0 after a fault.
  // Every later read also fails, so a caller can check ok once at the end.
  bool take(void* dst, size_t n) {
    if (!ok || left < n) return ok = false;
    if (n > 0) std::memcpy(dst, p, n);
    p += n;
    left -= n;
    return true;
  }
  uint8_t u8() { uint8_t v = 0; take(&v, 1); return v; }
  uint16_t u16() {
    unsigned char b[2] = {0, 0};
    take(b, 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
  }
  uint32_t u32() {
    unsigned char b[4] = {0, 0, 0, 0};
    take(b, 4);
    uint32_t v = 0;
    // Builds the value from the last byte down, undoing putU32's low-byte-first order. For
    // example, bytes 34 12 00 00 give 0x1234.
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
    return v;
  }
  uint64_t u64() {
    unsigned char b[8] = {0};
    take(b, 8);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
  }
  // Into out, reusing its room: a decoder that fills the same Event again allocates
  // only when a field is longer than it was before.
  void bytes(std::string& out) {
    // Checks left only after the length has been read, so a length larger than what remains faults
    // without reading past the body.
    uint16_t n = u16();
    if (!ok || left < n) { ok = false; return; }
    out.assign(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
  }
  std::string bytes() {
    std::string s;
    bytes(s);
    return s;
  }
  // Reuses the entries out already has; on a fault out keeps the entries read whole.
  void list(ValueList& out) {
    // A count over kMaxListEntries clears out and faults. The strings of the entries kept by
    // resize keep their room for the next decode.
    uint16_t n = u16();
    if (!ok || n > kMaxListEntries) { ok = false; out.clear(); return; }
    out.resize(n);
    for (uint16_t i = 0; i < n; ++i) {
      bytes(out[i].name);
      bytes(out[i].bytes);
      if (!ok) {
        out.resize(i);
        return;
      }
    }
  }
};

// The fields of an EVENT body after its version and kind; lists, when given, gets
// the bytes of the five lists as the body carries them.
bool decodeEventFields(Reader& r, uint64_t& seq, Event& e, std::string* lists, std::string& error) {
  // The reads must follow encodeEvent's write order exactly: seq, the six numbers, the three
  // texts, then the five lists.
  seq = r.u64();
  e.type = static_cast<int32_t>(r.u32());
  e.seconds = r.u32();
  e.fraction = r.u32();
  e.blocked = static_cast<int32_t>(r.u32());
  e.horizontalCallerType = static_cast<int32_t>(r.u32());
  e.verticalCallerType = static_cast<int32_t>(r.u32());
  r.bytes(e.transactionId);
  r.bytes(e.horizontalLinkId);
  r.bytes(e.verticalLinkId);
  // Marks where the five lists start so that, on success, their raw bytes can be copied out
  // without encoding them again.
  const unsigned char* listsStart = r.p;
  r.list(e.transactionData);
  r.list(e.horizontalStitchIds);
  r.list(e.verticalStitchIds);
  r.list(e.horizontalContext);
  r.list(e.verticalContext);
  if (!r.ok) { error = "frame body ends inside a field"; return false; }
  // A body with bytes left over is refused, so a frame must be consumed exactly.
  if (r.left != 0) { error = std::to_string(r.left) + " bytes after the last field"; return false; }
  if (lists != nullptr) lists->assign(reinterpret_cast<const char*>(listsStart), static_cast<size_t>(r.p - listsStart));
  return true;
}

}  // namespace

// Compares every field of the event, including the five lists entry by entry.
bool Event::operator==(const Event& o) const {
  return type == o.type && seconds == o.seconds && fraction == o.fraction &&
         blocked == o.blocked && horizontalCallerType == o.horizontalCallerType &&
         verticalCallerType == o.verticalCallerType && transactionId == o.transactionId &&
         horizontalLinkId == o.horizontalLinkId && verticalLinkId == o.verticalLinkId &&
         transactionData == o.transactionData && horizontalStitchIds == o.horizontalStitchIds &&
         verticalStitchIds == o.verticalStitchIds && horizontalContext == o.horizontalContext &&
         verticalContext == o.verticalContext;
}

// If the text measures 300 and lengthByte is 44 (300 & 0xFF), the low bytes agree and 300 is
// returned. If the text measures 6 and lengthByte is 4, the smaller value, 4, is taken. If
// lengthByte is 10, the 6 measured bytes are taken.
size_t linkIdLength(const char* text, uint8_t lengthByte) {
  if (text == nullptr) return 0;
  size_t measured = ::strnlen(text, 0xFFFF);
  if ((measured & 0xFF) == lengthByte) return measured;
  return lengthByte < measured ? lengthByte : measured;
}

bool encodeEvent(const EventRecord& r, uint64_t seq, std::string& out) {
  // The transaction id's length comes from the record as given. It counts only when the pointer is
  // set.
  const size_t transactionIdLength = r.transaction_id != nullptr ? r.transaction_id_length : 0;
  const size_t horizontalLinkLength = linkIdLength(r.horizontal_link_id, r.horizontal_link_id_length);
  const size_t verticalLinkLength = linkIdLength(r.vertical_link_id, r.vertical_link_id_length);
  const ValueNode* const lists[] = {r.transaction_data, r.horizontal_stitch_ids,
                                    r.vertical_stitch_ids, r.horizontal_context,
                                    r.vertical_context};
  FrameSize size;
  // The fixed part is 2 + 8 + 24 = 34 bytes before the first text's length prefix.
  size.body = 2 + 8 + 6 * 4;  // version, kind, seq and the six numbers
  size.bytes(r.transaction_id, transactionIdLength);
  size.bytes(r.horizontal_link_id, horizontalLinkLength);
  size.bytes(r.vertical_link_id, verticalLinkLength);
  for (const ValueNode* list : lists) size.nodes(list);
  // Returns before out is touched, which keeps the promise that out is unchanged on failure.
  if (!size.ok || size.body > kMaxFrameBody) return false;

  // The frame is appended after whatever out already holds.
  const size_t start = out.size();
  out.resize(start + 4 + size.body);
  // The pointer stays valid because out is not resized again until the frame is complete.
  FrameWriter w{&out[start], size};
  w.u32(static_cast<uint32_t>(size.body));
  w.u8(kWireVersion);
  w.u8(kFrameEvent);
  w.u64(seq);
  w.u32(static_cast<uint32_t>(r.type));
  w.u32(r.timestamp_seconds);
  w.u32(r.timestamp_fraction);
  w.u32(static_cast<uint32_t>(r.blocked));
  w.u32(static_cast<uint32_t>(r.horizontal_caller_type));
  w.u32(static_cast<uint32_t>(r.vertical_caller_type));
  w.bytes(r.transaction_id, transactionIdLength);
  w.bytes(r.horizontal_link_id, horizontalLinkLength);
  w.bytes(r.vertical_link_id, verticalLinkLength);
  for (const ValueNode* list : lists) w.nodes(list);
  return true;
}

// With no token the body is 18 bytes, matching kHelloFrameSize. A 10-byte token adds 2 + 10, so
// the body is 30. putBytes cannot refuse here because the token is at most kMaxTokenBytes.
bool encodeHello(const SessionId& session, std::string& out, const std::string& token) {
  if (token.size() > kMaxTokenBytes) return false;
  const size_t tokenField = token.empty() ? 0 : 2 + token.size();
  putHeader(out, static_cast<uint32_t>(2 + 16 + tokenField), kFrameHello);
  out.append(reinterpret_cast<const char*>(session.data()), session.size());
  if (!token.empty()) putBytes(out, token.data(), token.size());
  return true;
}

// The body is version, kind and seq: 10 bytes.
void encodeAck(uint64_t seq, std::string& out) {
  putHeader(out, 2 + 8, kFrameAck);
  putU64(out, seq);
}

// Reads the 4 length bytes low byte first, matching putU32.
uint32_t frameBodyLength(const unsigned char* h) {
  return static_cast<uint32_t>(h[0]) | (static_cast<uint32_t>(h[1]) << 8) |
         (static_cast<uint32_t>(h[2]) << 16) | (static_cast<uint32_t>(h[3]) << 24);
}

// The version is checked before the kind is used, so a frame from another version is not decoded
// with this layout.
bool decodeFrame(const unsigned char* body, size_t length, Frame& out, std::string& error) {
  Reader r{body, length};
  uint8_t version = r.u8();
  out.kind = r.u8();
  if (!r.ok) { error = "frame shorter than its header"; return false; }
  if (version != kWireVersion) { error = "unknown version " + std::to_string(version); return false; }
  switch (out.kind) {
    case kFrameHello:
      // The session id is the fixed 16 bytes that follow the header, with no length prefix.
      r.take(out.session.data(), out.session.size());
      out.token.clear();
      // The token is optional: a HELLO of the session id alone has none.
      if (r.ok && r.left > 0) out.token = r.bytes();
      break;
    case kFrameAck:
      out.seq = r.u64();
      break;
    case kFrameEvent:
      // The event path returns here because decodeEventFields does its own end-of-body checks.
      return decodeEventFields(r, out.seq, out.event, nullptr, error);
    default:
      error = "unknown frame kind " + std::to_string(out.kind);
      return false;
  }
  if (!r.ok) { error = "frame body ends inside a field"; return false; }
  if (r.left != 0) { error = std::to_string(r.left) + " bytes after the last field"; return false; }
  return true;
}

// Checks the same header as decodeFrame, but accepts only EVENT and fills the caller's Event in
// place.
bool decodeEventFrame(const unsigned char* body, size_t length, uint64_t& seq, Event& out, std::string& error,
                      std::string* lists) {
  Reader r{body, length};
  const uint8_t version = r.u8();
  const uint8_t kind = r.u8();
  if (!r.ok) { error = "frame shorter than its header"; return false; }
  if (version != kWireVersion) { error = "unknown version " + std::to_string(version); return false; }
  if (kind != kFrameEvent) { error = "not an event frame: kind " + std::to_string(kind); return false; }
  return decodeEventFields(r, seq, out, lists, error);
}

void encodeList(const ValueList& list, std::string& out) {
  // Cuts the list to kMaxListEntries entries and each text to 0xFFFF bytes, so putBytes never
  // refuses. A longer list or value is shortened rather than rejected.
  size_t n = list.size() < kMaxListEntries ? list.size() : kMaxListEntries;
  putU16(out, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const Value& v = list[i];
    putBytes(out, v.name.data(), v.name.size() < 0xFFFF ? v.name.size() : 0xFFFF);
    putBytes(out, v.bytes.data(), v.bytes.size() < 0xFFFF ? v.bytes.size() : 0xFFFF);
  }
}

// Succeeds only when the data is exactly one list, with nothing left after it.
bool decodeList(const unsigned char* data, size_t length, ValueList& out) {
  Reader r{data, length};
  r.list(out);
  return r.ok && r.left == 0;
}

// The record points into event_, the holder's own copy, so its pointers live as long as the holder
// does. event_ is declared before nodes_ and record_, so it is built first.
RecordHolder::RecordHolder(const Event& event) : event_(event) {
  EventRecord& r = record_;
  const Event& e = event_;
  r.type = e.type;
  r.timestamp_seconds = e.seconds;
  r.timestamp_fraction = e.fraction;
  r.blocked = e.blocked;
  r.horizontal_caller_type = e.horizontalCallerType;
  r.vertical_caller_type = e.verticalCallerType;
  // An empty text leaves the pointer null and the length 0, from record_'s value initialization.
  if (!e.transactionId.empty()) {
    r.transaction_id = e.transactionId.c_str();
    r.transaction_id_length = static_cast<uint16_t>(e.transactionId.size());
  }
  if (!e.horizontalLinkId.empty()) {
    r.horizontal_link_id = e.horizontalLinkId.c_str();
    // Only the low 8 bits are kept. linkIdLength recovers the full length by measuring the text,
    // so 300 is stored as 44 and read back as 300.
    r.horizontal_link_id_length = static_cast<uint8_t>(e.horizontalLinkId.size() & 0xFF);
  }
  if (!e.verticalLinkId.empty()) {
    r.vertical_link_id = e.verticalLinkId.c_str();
    r.vertical_link_id_length = static_cast<uint8_t>(e.verticalLinkId.size() & 0xFF);
  }
  r.transaction_data = build(e.transactionData);
  r.horizontal_stitch_ids = build(e.horizontalStitchIds);
  r.vertical_stitch_ids = build(e.verticalStitchIds);
  r.horizontal_context = build(e.horizontalContext);
  r.vertical_context = build(e.verticalContext);
}

// A deque keeps the addresses of earlier nodes when it grows, so the next pointers set so far stay
// valid. An empty list gives a null head.
const ValueNode* RecordHolder::build(const ValueList& list) {
  ValueNode* head = nullptr;
  ValueNode* last = nullptr;
  for (const Value& v : list) {
    nodes_.push_back(ValueNode{});
    ValueNode* n = &nodes_.back();
    n->name = v.name.c_str();
    n->value = reinterpret_cast<const unsigned char*>(v.bytes.data());
    n->length = static_cast<uint16_t>(v.bytes.size());
    if (last != nullptr) last->next = n; else head = n;
    last = n;
  }
  return head;
}

}  // namespace trelmon::tt
