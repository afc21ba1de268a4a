// Feeds arbitrary message bodies to VH3SoapHeader through the in-memory broker.
// The first input byte picks a body around the first serialisation buffer (636
// bytes) or a header tag wrapped around the rest; the rest is the body's text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "broker/VH3SoapHeader.h"
#include "corbel/control.h"

using trelmon::domains::mb::userexit::VH3SoapHeader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((mode & 1) != 0) text = "<e><VH3SoapHeaderV2 a=\"1\">" + text + "</VH3SoapHeaderV2></e>";
  if ((mode & 2) != 0 && text.size() < 636) text.resize(635 + (mode >> 6), ' ');

  BrokerElement* body = nullptr;
  BrokerMessage* message = corbel::buildMessage(corbel::MessageFields(), &body);
  corbel::addRawXml(body, text);
  {
    VH3SoapHeader header(message);
    header.parseVH3SoapHeader();
    const int size1 = header.getBitstreamSize();
    if (size1 < 0 || static_cast<size_t>(size1) > text.size()) __builtin_trap();
    auto sfid = header.getSFID();
    auto soCode = header.getSOCode();
    if (static_cast<bool>(sfid) != static_cast<bool>(soCode)) __builtin_trap();
    if (sfid && std::strlen(sfid.get()) > VH3SoapHeader::kRecordBytes) __builtin_trap();
    if (!sfid && header.getHopCount() != 0) __builtin_trap();
  }
  // The decoder alone, with a small output buffer.
  unsigned char out[16];
  const int n = VH3SoapHeader::decodeBase64(text.data(), text.size(), out, sizeof out);
  if (n > static_cast<int>(sizeof out)) __builtin_trap();
  corbel::destroyMessage(message);
  return 0;
}
