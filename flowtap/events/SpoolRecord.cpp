// Writing an event record as spool bytes and reading it back, bounds-checked.
#include "events/SpoolRecord.h"

#include <cstring>

#include "recordlog/crc32c.h"

namespace trelmon::domains::mb::userexit {

namespace {

constexpr uint8_t kPayloadVersion = 1;
constexpr uint8_t kHasTransactionId = 1, kHasHorizontalLink = 2, kHasVerticalLink = 4;
constexpr size_t kMaxText = 0xFFFF;  // texts and values carry a 16-bit length; longer ones are cut
constexpr size_t kMaxNodes = 0xFFFF;
constexpr size_t kFixedPayload = 28;  // version, six 32-bit words, two lengths, flags

size_t textLength(size_t length) { return length < kMaxText ? length : kMaxText; }

// Bytes of a list: its count and each node's name and value.
size_t listBytes(const ValueNode* node) {
  size_t bytes = 2;
  for (size_t count = 0; node != nullptr && count < kMaxNodes; node = node->next, ++count) {
    bytes += 4 + textLength(node->name != nullptr ? std::strlen(node->name) : 0) +
             textLength(node->value != nullptr ? node->length : 0);
  }
  return bytes;
}

// Writes into room made beforehand. The host is little-endian (as every platform
// the plug-in is built for); the layout is fixed as little-endian (recordlog/README.md).
class Cursor {
 public:
  explicit Cursor(char* at) : at_(at) {}
  template <typename T>
  void put(T value) {
    std::memcpy(at_, &value, sizeof value);
    at_ += sizeof value;
  }
  void text(const char* text, size_t length) {
    length = textLength(length);
    put<uint16_t>(static_cast<uint16_t>(length));
    if (length > 0) std::memcpy(at_, text, length);
    at_ += length;
  }
  void list(const ValueNode* node) {
    char* countAt = at_;
    put<uint16_t>(0);
    uint16_t count = 0;
    for (; node != nullptr && count < kMaxNodes; node = node->next, ++count) {
      const char* name = node->name != nullptr ? node->name : "";
      text(name, std::strlen(name));
      text(reinterpret_cast<const char*>(node->value), node->value != nullptr ? node->length : 0);
    }
    std::memcpy(countAt, &count, sizeof count);
  }

 private:
  char* at_;
};

// Reads the payload front to back; every read checks the bytes left first.
class Reader {
 public:
  Reader(const unsigned char* bytes, size_t length) : at_(bytes), end_(bytes + length) {}
  template <typename T>
  bool get(T& value) {
    if (static_cast<size_t>(end_ - at_) < sizeof value) return false;
    std::memcpy(&value, at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  // A text's length and bytes (not terminated; they stay in the payload).
  bool text(const unsigned char*& bytes, uint16_t& length) {
    if (!get(length) || static_cast<size_t>(end_ - at_) < length) return false;
    bytes = at_;
    at_ += length;
    return true;
  }
  bool atEnd() const { return at_ == end_; }

 private:
  const unsigned char* at_;
  const unsigned char* end_;
};

// Where decoded texts go: each copied once, terminated, into room made beforehand
// (the payload's length bounds them: every text there carries a 2-byte length, here
// a 1-byte terminator), so the texts never move while nodes point at them.
class TextArea {
 public:
  explicit TextArea(char* at) : at_(at) {}
  const char* add(const unsigned char* bytes, uint16_t length) {
    char* text = at_;
    if (length > 0) std::memcpy(text, bytes, length);
    text[length] = '\0';
    at_ += length + 1;
    return text;
  }

 private:
  char* at_;
};

// The record marker of segments written before the record log ("FTSR").
constexpr uint32_t kEarlierRecordMarker = 0x52535446;

}  // namespace

recordlog::Framing spoolFraming() { return recordlog::framing(kMaxSpoolPayload); }

recordlog::Framing earlierSpoolFraming() {
  return recordlog::Framing{kEarlierRecordMarker, recordlog::crc32c, kMaxSpoolPayload};
}

bool appendSpoolRecord(const EventRecord& event, std::string& out) {
  // The size first, then one resize and plain copies: a record costs no more than
  // its bytes, so the writer's thread spools far faster than a disk writes.
  const size_t horizontalLink = event.horizontal_link_id != nullptr ? std::strlen(event.horizontal_link_id) : 0;
  const size_t verticalLink = event.vertical_link_id != nullptr ? std::strlen(event.vertical_link_id) : 0;
  size_t payload = kFixedPayload + listBytes(event.transaction_data) + listBytes(event.horizontal_stitch_ids) +
                   listBytes(event.vertical_stitch_ids) + listBytes(event.horizontal_context) +
                   listBytes(event.vertical_context);
  if (event.transaction_id != nullptr) payload += 2 + textLength(event.transaction_id_length);
  if (event.horizontal_link_id != nullptr) payload += 2 + textLength(horizontalLink);
  if (event.vertical_link_id != nullptr) payload += 2 + textLength(verticalLink);
  if (payload > kMaxSpoolPayload) return false;

  const size_t start = out.size();
  out.resize(start + kSpoolRecordHeader + payload);
  char* record = &out[start];
  Cursor at(record + kSpoolRecordHeader);
  at.put<uint8_t>(kPayloadVersion);
  at.put<int32_t>(event.type);
  at.put<uint32_t>(event.timestamp_seconds);
  at.put<uint32_t>(event.timestamp_fraction);
  at.put<int32_t>(event.blocked);
  at.put<int32_t>(event.horizontal_caller_type);
  at.put<int32_t>(event.vertical_caller_type);
  at.put<uint8_t>(event.horizontal_link_id_length);
  at.put<uint8_t>(event.vertical_link_id_length);
  uint8_t flags = 0;
  if (event.transaction_id != nullptr) flags |= kHasTransactionId;
  if (event.horizontal_link_id != nullptr) flags |= kHasHorizontalLink;
  if (event.vertical_link_id != nullptr) flags |= kHasVerticalLink;
  at.put<uint8_t>(flags);
  if (event.transaction_id != nullptr) at.text(event.transaction_id, event.transaction_id_length);
  // A link id goes whole: the record's one-byte length may be short of it.
  if (event.horizontal_link_id != nullptr) at.text(event.horizontal_link_id, horizontalLink);
  if (event.vertical_link_id != nullptr) at.text(event.vertical_link_id, verticalLink);
  at.list(event.transaction_data);
  at.list(event.horizontal_stitch_ids);
  at.list(event.vertical_stitch_ids);
  at.list(event.horizontal_context);
  at.list(event.vertical_context);

  recordlog::sealRecord(spoolFraming(), reinterpret_cast<unsigned char*>(record), static_cast<uint32_t>(payload));
  return true;
}

// One pass over the payload. Without a place to build into (build null) it only
// checks the layout, as the spool's reader does for every record it passes; with
// one it fills it. Every read is bounds-checked either way.
bool SpooledEvent::read(const unsigned char* payload, size_t length, SpooledEvent* build) {
  EventRecord scratch;
  EventRecord& record = build != nullptr ? build->record_ : scratch;
  std::memset(&record, 0, sizeof record);
  Reader in(payload, length);
  uint8_t version = 0, flags = 0;
  if (!in.get(version) || version != kPayloadVersion) return false;
  if (!in.get(record.type) || !in.get(record.timestamp_seconds) || !in.get(record.timestamp_fraction) ||
      !in.get(record.blocked) || !in.get(record.horizontal_caller_type) ||
      !in.get(record.vertical_caller_type) || !in.get(record.horizontal_link_id_length) ||
      !in.get(record.vertical_link_id_length) || !in.get(flags)) {
    return false;
  }
  if (build != nullptr) {
    if (build->text_.size() < length + 1) build->text_.resize(length + 1);
    build->nodes_.clear();
  }
  TextArea texts(build != nullptr ? build->text_.data() : nullptr);
  const unsigned char* bytes = nullptr;
  uint16_t textLength = 0;
  const char** links[3] = {&record.transaction_id, &record.horizontal_link_id, &record.vertical_link_id};
  const uint8_t linkFlags[3] = {kHasTransactionId, kHasHorizontalLink, kHasVerticalLink};
  for (int i = 0; i < 3; ++i) {
    if ((flags & linkFlags[i]) == 0) continue;
    if (!in.text(bytes, textLength)) return false;
    if (build != nullptr) *links[i] = texts.add(bytes, textLength);
    if (i == 0) record.transaction_id_length = textLength;
  }

  // Nodes point at texts, which stay put; their next pointers are set once the
  // vector has stopped growing.
  size_t nodeCount[5];
  for (int list = 0; list < 5; ++list) {
    uint16_t count = 0;
    if (!in.get(count)) return false;
    nodeCount[list] = count;
    for (uint16_t i = 0; i < count; ++i) {
      const unsigned char* name = nullptr;
      const unsigned char* value = nullptr;
      uint16_t nameLength = 0, valueLength = 0;
      if (!in.text(name, nameLength) || !in.text(value, valueLength)) return false;
      if (build == nullptr) continue;
      ValueNode node{};
      node.name = texts.add(name, nameLength);
      node.value = reinterpret_cast<const unsigned char*>(texts.add(value, valueLength));
      node.length = valueLength;
      build->nodes_.push_back(node);
    }
  }
  if (!in.atEnd()) return false;
  if (build == nullptr) return true;

  const ValueNode* lists[5];
  size_t first = 0;
  for (int list = 0; list < 5; ++list) {
    ValueNode* nodes = nodeCount[list] > 0 ? &build->nodes_[first] : nullptr;
    for (size_t i = 0; i + 1 < nodeCount[list]; ++i) nodes[i].next = &nodes[i + 1];
    lists[list] = nodes;
    first += nodeCount[list];
  }
  record.transaction_data = lists[0];
  record.horizontal_stitch_ids = lists[1];
  record.vertical_stitch_ids = lists[2];
  record.horizontal_context = lists[3];
  record.vertical_context = lists[4];
  return true;
}

}  // namespace trelmon::domains::mb::userexit
