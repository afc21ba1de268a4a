// The SOAP tracking header carried in a message body: SFID, SO code and hop count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "broker/CciString.h"
#include "broker/plugin.h"

namespace trelmon::domains::mb::userexit {

// Lives on the stack of one callback; not shared between threads.
class VH3SoapHeader {
 public:
  // The decoded record is held in a buffer of this size: at most 255 bytes.
  static constexpr size_t kRecordBytes = 256;

  explicit VH3SoapHeader(BrokerMessage* message);
  ~VH3SoapHeader();
  VH3SoapHeader(const VH3SoapHeader&) = delete;
  VH3SoapHeader& operator=(const VH3SoapHeader&) = delete;

  // Finds and decodes the header. A missing or malformed one leaves null, null, 0.
  void parseVH3SoapHeader();
  SharedString getSFID() const;
  SharedString getSOCode() const;
  int16_t getHopCount() const;

  // The body serialised by the broker, once per object (again after a failure).
  void loadBitstream();
  // The text content of the header element, once per object.
  void loadVH3SoapHeader();
  // Length of the bitstream up to its first NUL byte; 0 without one.
  int getBitstreamSize();

  // Decodes standard Base64 ("=" padding; CR and LF skipped) into out. Returns the
  // number of bytes, or -1 for a character outside the alphabet, misplaced padding,
  // or more than capacity bytes. Nothing is written at or beyond out + capacity.
  static int decodeBase64(const char* text, size_t length, unsigned char* out,
                          size_t capacity);

 private:
  BrokerMessage* message_;  // borrowed from the broker for the callback
  SharedString bitstream_;
  std::string headerText_;
  SharedString sfid_;
  SharedString soCode_;
  int16_t hopCount_;
};

}  // namespace trelmon::domains::mb::userexit
