// VH3SoapHeader: the SOAP tracking header, found in the serialised message body.
#include "broker/VH3SoapHeader.h"

#include <cstring>
#include <new>

#include "broker/BrokerBuffer.h"
#include "broker/CciXml.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

// The class label that every trace in this file is written under.
const char kClassLabel[] = "class trelmon::domains::mb::userexit::VH3SoapHeader";

// First capacity, in bytes, offered for the serialised body.
constexpr int32_t kFirstBitstreamBytes = 636;
// The tag is matched without its closing '>', so the element may carry attributes.
constexpr char kHeaderTag[] = "<VH3SoapHeaderV2";

// Maps one base64 character to its 6-bit value; '=' and every character outside the alphabet give
// -1, and decodeBase64() handles '=' itself.
int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Big-endian 16-bit field at offset; the caller has checked the bounds.
unsigned field(const unsigned char* record, size_t offset) {
  // For the bytes 0x01 and 0x02 this gives 258.
  return static_cast<unsigned>(record[offset]) * 256u + record[offset + 1];
}

// An allocation failure gives null, which parseVH3SoapHeader() treats as having no header.
SharedString copyText(const unsigned char* bytes, size_t length) {
  SharedString text = allocateBrokerBuffer<char>(static_cast<int32_t>(length + 1));
  if (text && length > 0) std::memcpy(text.get(), bytes, length);
  return text;
}

}  // namespace

// Returns the number of bytes written, or -1 when the text breaks base64 rules or would overflow
// capacity; CR and LF are skipped. For example, "TWE=" gives the values 19, 22, 4 and one pad, so
// bits is 0x4D6100 and two bytes, 0x4D and 0x61, are written.
int VH3SoapHeader::decodeBase64(const char* text, size_t length, unsigned char* out,
                                size_t capacity) {
  if (text == nullptr || out == nullptr) return -1;
  size_t written = 0;
  int group[4];
  int inGroup = 0;
  int padding = 0;  // "=" seen: only more "=" may follow, up to the group's end
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // A group's first two characters carry at least one whole byte, so '=' is rejected in those
      // positions.
      if (inGroup < 2) return -1;
      ++padding;
      group[inGroup++] = 0;
    } else {
      const int value = base64Value(c);
      // After an '=', only more '=' may complete the group.
      if (value < 0 || padding > 0) return -1;
      group[inGroup++] = value;
    }
    if (inGroup == 4) {
      const size_t bytes = 3 - static_cast<size_t>(padding);
      // The capacity is checked before any byte of the group is written.
      if (written + bytes > capacity) return -1;
      const unsigned bits = (static_cast<unsigned>(group[0]) << 18) |
                            (static_cast<unsigned>(group[1]) << 12) |
                            (static_cast<unsigned>(group[2]) << 6) |
                            static_cast<unsigned>(group[3]);
      out[written++] = static_cast<unsigned char>(bits >> 16);
      if (bytes > 1) out[written++] = static_cast<unsigned char>(bits >> 8);
      if (bytes > 2) out[written++] = static_cast<unsigned char>(bits);
      inGroup = 0;
      // Marks the text as finished; the next non-CR/LF character starts a group and is rejected at
      // the branch below.
      if (padding > 0) padding = -1;  // the padded group ends the text
    } else if (padding < 0) {
      return -1;
    }
  }
  // An '=' was seen, but its group never reached four characters.
  if (padding > 0) return -1;  // an unfinished padded group
  // A single leftover character holds only 6 bits, not a whole byte.
  if (inGroup == 1) return -1;
  // Two leftover characters give one byte and three give two.
  if (inGroup > 1) {  // a last group written without its padding
    const size_t bytes = static_cast<size_t>(inGroup) - 1;
    if (written + bytes > capacity) return -1;
    const unsigned bits = (static_cast<unsigned>(group[0]) << 18) |
                          (static_cast<unsigned>(group[1]) << 12) |
                          (inGroup > 2 ? static_cast<unsigned>(group[2]) << 6 : 0u);
    out[written++] = static_cast<unsigned char>(bits >> 16);
    if (bytes > 1) out[written++] = static_cast<unsigned char>(bits >> 8);
  }
  return static_cast<int>(written);
}

VH3SoapHeader::VH3SoapHeader(BrokerMessage* message) : message_(message), hopCount_(0) {
  TraceScope trace(kClassLabel, "VH3SoapHeader");
}

VH3SoapHeader::~VH3SoapHeader() { TraceScope trace(kClassLabel, "~VH3SoapHeader"); }

// Cached once fetched. The Properties values are read in UTF-16 and handed back to the broker
// unconverted to serialise the body, which is taken to be the root's last child, as UTF-8; a
// missing "Properties" makes each of them null.
void VH3SoapHeader::loadBitstream() {
  TraceScope trace(kClassLabel, "loadBitstream");
  if (bitstream_) return;
  BrokerElement* root = CciXml::getRoot(message_);
  BrokerElement* properties = CciXml::findChild(root, "Properties");
  SharedUcsString messageType =
      CciXml::getCciCharacterValue(CciXml::findChild(properties, "MessageType"));
  SharedUcsString messageFormat =
      CciXml::getCciCharacterValue(CciXml::findChild(properties, "MessageFormat"));
  SharedUcsString messageSet =
      CciXml::getCciCharacterValue(CciXml::findChild(properties, "MessageSet"));
  BrokerElement* body = CciXml::getLastChild(root);
  if (body == nullptr) return;

  BrokerAnswer<char> answer = askBroker<char>(
      kFirstBitstreamBytes, BrokerResultKind::Length, 1,
      [&](int* rc, char* buffer, int32_t capacity) {
        const ByteArrayDescriptor descriptor{reinterpret_cast<uint8_t*>(buffer), capacity};
        return cniElementAsBitstream(rc, body, &descriptor, messageType.get(), messageSet.get(),
                                     messageFormat.get(), 0, CCI_CODEPAGE_UTF8, 0);
      },
      Silently());
  if (!answer.ok()) return;
  const int32_t length = answer.result;
  // When room is left after the body, it is terminated in place so that strstr and strlen can read
  // it as text.
  if (length < answer.capacity) {
    answer.buffer[length] = 0;
    bitstream_ = answer.buffer;
    return;
  }
  // Exactly full: copy into a buffer with room for the terminator.
  SharedString copy = allocateBrokerBuffer<char>(length + 1);
  std::memcpy(copy.get(), answer.buffer.get(), static_cast<size_t>(length));
  bitstream_ = copy;
}

// The header text is what lies between the first '>' after the tag and the next '<'; an allocation
// failure leaves it empty, so a later call tries again.
void VH3SoapHeader::loadVH3SoapHeader() {
  TraceScope trace(kClassLabel, "loadVH3SoapHeader");
  if (!headerText_.empty()) return;
  loadBitstream();
  if (!bitstream_) return;
  const char* tag = std::strstr(bitstream_.get(), kHeaderTag);
  if (tag == nullptr) return;
  const char* open = std::strchr(tag, '>');
  if (open == nullptr) return;
  const char* close = std::strchr(open + 1, '<');
  if (close == nullptr) return;
  try {
    headerText_.assign(open + 1, close);
  } catch (const std::bad_alloc&) {
    headerText_.clear();
  }
}

// The result is not cached; the getters below return only what the latest successful parse stored,
// so this must run before them.
void VH3SoapHeader::parseVH3SoapHeader() {
  TraceScope trace(kClassLabel, "parseVH3SoapHeader");
  loadVH3SoapHeader();
  if (headerText_.empty()) return;
  unsigned char record[kRecordBytes] = {};
  // Capacity is one byte short of the record, so the record's last byte always stays zero.
  const int decoded =
      decodeBase64(headerText_.data(), headerText_.size(), record, kRecordBytes - 1);
  if (decoded <= 0) return;
  // Every field must lie within the decoded bytes; otherwise there is no header.
  const auto size = static_cast<size_t>(decoded);
  // Layout: a 16-bit sfid length at offset 4 with sfid at 6, then a 16-bit soCode length and
  // soCode, then a 16-bit hop count. With sfid length 3 and soCode length 2, the soCode length is
  // at 9, soCode at 11 and the hop count at 13, so 15 bytes are needed.
  if (size < 6) return;
  const size_t sfidLength = field(record, 4);
  // This one check covers both the sfid and the 2-byte soCode length that follows it.
  if (8 + sfidLength > size) return;
  const size_t soCodeLength = field(record, 6 + sfidLength);
  const size_t hopOffset = 8 + sfidLength + soCodeLength;
  if (hopOffset + 2 > size) return;
  SharedString sfid = copyText(record + 6, sfidLength);
  SharedString soCode = copyText(record + 8 + sfidLength, soCodeLength);
  // Both fields are stored together or not at all, so a partly copied header never replaces an
  // earlier one.
  if (!sfid || !soCode) return;
  sfid_ = sfid;
  soCode_ = soCode;
  // The 16 bits are read unsigned and then reinterpreted as signed, so 0xFFFF becomes -1.
  hopCount_ = static_cast<int16_t>(static_cast<uint16_t>(field(record, hopOffset)));
}

int VH3SoapHeader::getBitstreamSize() {
  TraceScope trace(kClassLabel, "getBitstreamSize");
  loadBitstream();
  // strlen() stops at the first NUL, so a body containing one reports a shorter size.
  return bitstream_ ? static_cast<int>(std::strlen(bitstream_.get())) : 0;
}

SharedString VH3SoapHeader::getSFID() const {
  TraceScope trace(kClassLabel, "getSFID");
  return sfid_;
}

SharedString VH3SoapHeader::getSOCode() const {
  TraceScope trace(kClassLabel, "getSOCode");
  return soCode_;
}

int16_t VH3SoapHeader::getHopCount() const {
  TraceScope trace(kClassLabel, "getHopCount");
  return hopCount_;
}

}  // namespace trelmon::domains::mb::userexit
