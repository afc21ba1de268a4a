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
  // A text into text (followed by a 0); its offset there in offset.
  bool text(std::string& text, size_t& offset, uint16_t& length) {
    if (!get(length) || static_cast<size_t>(end_ - at_) < length) return false;
    offset = text.size();
    text.append(reinterpret_cast<const char*>(at_), length);
    text.push_back('\0');
    at_ += length;
    return true;
  }
  bool atEnd() const { return at_ == end_; }

 private:
  const unsigned char* at_;
  const unsigned char* end_;
};

constexpr size_t kNoText = static_cast<size_t>(-1);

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

bool SpooledEvent::decode(const unsigned char* payload, size_t length) {
  text_.clear();
  nodes_.clear();
  std::memset(&record_, 0, sizeof record_);
  Reader in(payload, length);
  uint8_t version = 0, flags = 0;
  if (!in.get(version) || version != kPayloadVersion) return false;
  if (!in.get(record_.type) || !in.get(record_.timestamp_seconds) || !in.get(record_.timestamp_fraction) ||
      !in.get(record_.blocked) || !in.get(record_.horizontal_caller_type) ||
      !in.get(record_.vertical_caller_type) || !in.get(record_.horizontal_link_id_length) ||
      !in.get(record_.vertical_link_id_length) || !in.get(flags)) {
    return false;
  }
  size_t transactionId = kNoText, horizontalLink = kNoText, verticalLink = kNoText;
  uint16_t textLength = 0;
  if ((flags & kHasTransactionId) != 0) {
    if (!in.text(text_, transactionId, textLength)) return false;
    record_.transaction_id_length = textLength;
  }
  if ((flags & kHasHorizontalLink) != 0 && !in.text(text_, horizontalLink, textLength)) return false;
  if ((flags & kHasVerticalLink) != 0 && !in.text(text_, verticalLink, textLength)) return false;

  // Texts are placed once text_ has stopped growing; until then nodes have offsets.
  textAt_.clear();
  size_t firstNode[5], nodeCount[5];
  for (int list = 0; list < 5; ++list) {
    uint16_t count = 0;
    if (!in.get(count)) return false;
    firstNode[list] = nodes_.size();
    nodeCount[list] = count;
    for (uint16_t i = 0; i < count; ++i) {
      size_t name = 0, value = 0;
      uint16_t nameLength = 0, valueLength = 0;
      if (!in.text(text_, name, nameLength) || !in.text(text_, value, valueLength)) return false;
      ValueNode node{};
      node.length = valueLength;
      nodes_.push_back(node);
      textAt_.emplace_back(name, value);
    }
  }
  if (!in.atEnd()) return false;

  const char* base = text_.data();
  for (size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i].name = base + textAt_[i].first;
    nodes_[i].value = reinterpret_cast<const unsigned char*>(base + textAt_[i].second);
  }
  const ValueNode* lists[5];
  for (int list = 0; list < 5; ++list) {
    ValueNode* first = nodeCount[list] > 0 ? &nodes_[firstNode[list]] : nullptr;
    for (size_t i = 0; i + 1 < nodeCount[list]; ++i) first[i].next = &first[i + 1];
    lists[list] = first;
  }
  if (transactionId != kNoText) record_.transaction_id = base + transactionId;
  if (horizontalLink != kNoText) record_.horizontal_link_id = base + horizontalLink;
  if (verticalLink != kNoText) record_.vertical_link_id = base + verticalLink;
  record_.transaction_data = lists[0];
  record_.horizontal_stitch_ids = lists[1];
  record_.vertical_stitch_ids = lists[2];
  record_.horizontal_context = lists[3];
  record_.vertical_context = lists[4];
  return true;
}

}  // namespace trelmon::domains::mb::userexit
