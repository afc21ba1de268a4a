// The SOAP tracking header: finding it in the serialised body and decoding it.
#include <cstring>

#include "broker/VH3SoapHeader.h"
#include "broker_fixture.h"

namespace brokertest {
namespace {

// Packs each group of three input bytes into a 24-bit value and emits four 6-bit alphabet indices;
// bytes past the end count as zero, and their output positions become '='. For "A" (0x41), v =
// 0x410000, so the indices are 16 and 16 and the result is "QQ==".
std::string base64(const std::string& bytes) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

// Two bytes, high byte first; 0x0102 gives "\x01\x02". Only the low 16 bits of value survive.
std::string u16be(unsigned value) {
  return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

// Leading four bytes, then the two texts with their lengths, then the hop bytes.
std::string record(const std::string& sfid, const std::string& soCode, unsigned hop) {
  // The record is 10 + L1 + L2 bytes: four leading bytes, then L1 at offsets 4–5 and the SFID,
  // then L2 and the SO code, then the hop count. For "SF" and "SO" it is 14 bytes, with L2 at
  // offsets 8–9.
  return std::string("\x01\x02\x03\x04", 4) + u16be(static_cast<unsigned>(sfid.size())) + sfid +
         u16be(static_cast<unsigned>(soCode.size())) + soCode + u16be(hop);
}

// Builds messages whose serialised body carries a header text, and checks that nothing was decoded
// when a header is malformed.
class SoapHeader : public BrokerTest {
 protected:
  // A message whose body serialises as exactly xml.
  BrokerMessage* message(const std::string& xml) {
    BrokerElement* body = nullptr;
    // buildMessage fills body through the out-parameter; the raw XML is added to that element.
    BrokerMessage* m = corbel::buildMessage(corbel::MessageFields(), &body);
    corbel::addRawXml(body, xml);
    return m;
  }
  BrokerMessage* withHeader(const std::string& text) {
    // The header element has attributes in its start tag, so the parser must find the text after
    // them, not right after the element name.
    return message("<soap:Envelope><soap:Header><VH3SoapHeaderV2 xmlns=\"urn:vh3\" v=\"2\">" +
                   text + "</VH3SoapHeaderV2></soap:Header><soap:Body/></soap:Envelope>");
  }
  // Maps null to "(null)" so that a null text and an empty one compare differently.
  static std::string text(const SharedString& s) { return s ? s.get() : "(null)"; }
  static void expectAbsent(VH3SoapHeader& header, const std::string& why) {
    EXPECT_FALSE(header.getSFID()) << why;
    EXPECT_FALSE(header.getSOCode()) << why;
    EXPECT_EQ(header.getHopCount(), 0) << why;
  }
};

TEST_F(SoapHeader, FoundAfterAnAttributeAndDecoded) {
  VH3SoapHeader header(withHeader(base64(record("SF-1", "SO9", 3))));
  header.parseVH3SoapHeader();
  EXPECT_EQ(text(header.getSFID()), "SF-1");
  EXPECT_EQ(text(header.getSOCode()), "SO9");
  EXPECT_EQ(header.getHopCount(), 3);
  // The serialised body is fetched once; the second parse reuses it, and the call count stays at
  // 1.
  EXPECT_EQ(calls(Function::ElementAsBitstream), 1u);
  header.parseVH3SoapHeader();
  EXPECT_EQ(calls(Function::ElementAsBitstream), 1u);
}

// L1 of 128 arrives as the bytes 0x00 0x80, so a length byte must be read unsigned. The hop count
// is read as a signed 16-bit value: 0xFFFF gives -1 and 0x8000 gives -32768.
TEST_F(SoapHeader, LengthAndHopCountFields) {
  const std::string sfid128(128, 's');
  const struct {
    std::string record;
    std::string sfid, soCode;
    int hop;
  } cases[] = {
      {record("", "SO", 0x0003), "", "SO", 3},                    // L1 = 0: empty, not null
      {record(sfid128, "c", 0xFFFF), sfid128, "c", -1},           // length bytes 0x00 0x80
      {record("a", "", 0x8000), "a", "", -32768},
  };
  for (const auto& c : cases) {
    VH3SoapHeader header(withHeader(base64(c.record)));
    header.parseVH3SoapHeader();
    EXPECT_EQ(text(header.getSFID()), c.sfid);
    EXPECT_EQ(text(header.getSOCode()), c.soCode);
    EXPECT_EQ(header.getHopCount(), c.hop);
  }
  std::string wrapped = base64(record("SF", "SO", 7));
  // The later break is inserted first so the earlier insert does not shift its offset; both breaks
  // fall inside the encoded text, and the decoder must skip them.
  wrapped.insert(8, "\r\n");
  wrapped.insert(4, "\n");
  VH3SoapHeader header(withHeader(wrapped));
  header.parseVH3SoapHeader();
  EXPECT_EQ(text(header.getSFID()), "SF");
  EXPECT_EQ(header.getHopCount(), 7);
}

TEST_F(SoapHeader, MalformedHeadersAreTreatedAsAbsent) {
  const std::string good = record("SF", "SO", 1);
  std::string l1Past = good;
  // The 14-byte record holds 4 bytes before L1, so a length of 258 runs past the end.
  l1Past[4] = 0x01;  // L1 = 0x0102 = 258, past the decoded bytes
  l1Past[5] = 0x02;
  std::string l2Past = good;
  l2Past[9] = 0x40;  // L2 = 64, past the decoded bytes
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {base64(l1Past), "SFID length past the end"},
      {base64(l2Past), "SO code length past the end"},
      {base64(good.substr(0, good.size() - 1)), "hop count cut short"},
      {base64(std::string(5, 'x')), "too short for a length"},
      {base64(record(std::string(240, 'a'), std::string(10, 'b'), 1)), "256 bytes decoded"},
      {base64(good).replace(3, 1, "*"), "outside the alphabet"},
      {base64(good).replace(4, 1, " "), "a blank"},
      {"QQ==QUJD", "data after padding"},
      {"Q", "a lone character"},
      {"", "empty"},
  };
  for (const auto& c : cases) {
    VH3SoapHeader header(withHeader(c.text));
    header.parseVH3SoapHeader();
    expectAbsent(header, c.why);
  }
  // The largest record that fits: 255 bytes.
  const std::string fits = record(std::string(240, 'a'), std::string(5, 'b'), 2);
  // 10 + 240 + 5 = 255, one byte under the 260-byte record that the case above rejects.
  ASSERT_EQ(fits.size(), 255u);
  VH3SoapHeader header(withHeader(base64(fits)));
  header.parseVH3SoapHeader();
  EXPECT_EQ(text(header.getSOCode()), "bbbbb");
}

// Each body either lacks a complete start tag and text, or has an empty text, or names the element
// in another case; the name match is case-sensitive.
TEST_F(SoapHeader, BodiesWithoutAHeader) {
  const std::string bodies[] = {
      "<a><b>text</b></a>",
      "<a><VH3SoapHeaderV2",                  // no ">"
      "<a><VH3SoapHeaderV2>QUJD",             // no "<" after it
      "<a><VH3SoapHeaderV2></VH3SoapHeaderV2></a>",  // empty text
      "<a><vh3soapheaderv2>" + base64(record("S", "O", 1)) + "</vh3soapheaderv2></a>",
  };
  for (const std::string& body : bodies) {
    VH3SoapHeader header(message(body));
    header.parseVH3SoapHeader();
    expectAbsent(header, body);
  }
  // No body at all: the message root has no children.
  VH3SoapHeader empty(corbel::createMessage());
  empty.parseVH3SoapHeader();
  expectAbsent(empty, "no body");
  EXPECT_EQ(empty.getBitstreamSize(), 0);
}

TEST_F(SoapHeader, BitstreamSizesAroundTheFirstBuffer) {
  corbel::recordSizes(true);
  // 636 is the first buffer size. A body of exactly that size takes one call; one byte more takes
  // a second call sized one past the body.
  for (size_t size : {size_t{635}, size_t{636}, size_t{637}, size_t{5000}}) {
    corbel::resetCallCounts();
    // "<a>" and "</a>" are 7 characters, so the serialised body is exactly size bytes. For 637,
    // the calls pass 636 and then 638.
    const std::string xml = "<a>" + std::string(size - 7, 'x') + "</a>";
    VH3SoapHeader header(message(xml));
    EXPECT_EQ(header.getBitstreamSize(), static_cast<int>(size));
    const auto sizes = corbel::sizeArguments(Function::ElementAsBitstream);
    if (size <= 636) {
      EXPECT_EQ(sizes, (std::vector<std::vector<int32_t>>{{636}})) << size;
    } else {
      EXPECT_EQ(sizes, (std::vector<std::vector<int32_t>>{{636}, {static_cast<int32_t>(size) + 1}}))
          << size;
    }
  }
}

// A negative size, an absurd size, a success claiming more than the 636-byte buffer, and a plain
// failure each leave size 0 after a single call. No retry is made for the absurd sizes.
TEST_F(SoapHeader, FailedOrAbsurdSerialisationLeavesNoBitstream) {
  BrokerMessage* m = withHeader(base64(record("S", "O", 1)));
  const corbel::Fault faults[] = {
      fault(CCI_BUFFER_TOO_SMALL, 1, true, -1),
      fault(CCI_BUFFER_TOO_SMALL, 1, true, 0x7FFFFFFF),
      fault(CCI_SUCCESS, 1, true, 637),  // more than the buffer holds
      fault(CCI_FAILURE, 1),
  };
  for (const corbel::Fault& f : faults) {
    corbel::resetCallCounts();
    corbel::injectFault(Function::ElementAsBitstream, f);
    VH3SoapHeader header(m);
    EXPECT_EQ(header.getBitstreamSize(), 0);
    EXPECT_EQ(calls(Function::ElementAsBitstream), 1u);
    // Each fault fires only once, and the failed load was not kept, so the parse fetches the body
    // again.
    header.parseVH3SoapHeader();  // asks again, and now succeeds
    EXPECT_EQ(text(header.getSFID()), "S");
  }
}

// Arguments are the text, its length, the output and its capacity; the result is the number of
// decoded bytes, or -1. Output beyond capacity, '=' before the group's end, a group of three '='
// and null input all give -1.
TEST(Base64, DecodesWithinCapacity) {
  unsigned char out[4] = {};
  EXPECT_EQ(VH3SoapHeader::decodeBase64("QUJD", 4, out, 4), 3);
  EXPECT_EQ(std::memcmp(out, "ABC", 3), 0);
  EXPECT_EQ(VH3SoapHeader::decodeBase64("QUI=", 4, out, 4), 2);
  EXPECT_EQ(VH3SoapHeader::decodeBase64("QQ==", 4, out, 4), 1);
  EXPECT_EQ(VH3SoapHeader::decodeBase64("QUJDRA==", 8, out, 4), 4);
  EXPECT_EQ(VH3SoapHeader::decodeBase64("QUJDREU=", 8, out, 4), -1);  // 5 bytes
  EXPECT_EQ(VH3SoapHeader::decodeBase64("QUI", 3, out, 4), 2);  // padding left out
  EXPECT_EQ(VH3SoapHeader::decodeBase64("Q===", 4, out, 4), -1);
  EXPECT_EQ(VH3SoapHeader::decodeBase64("QU=I", 4, out, 4), -1);
  EXPECT_EQ(VH3SoapHeader::decodeBase64(nullptr, 0, out, 4), -1);
}

}  // namespace
}  // namespace brokertest
