// Element-tree access through the broker.
#include "broker/CciXml.h"

#include <boost/make_shared.hpp>

#include "broker/BrokerBuffer.h"
#include "broker/Stamps.h"
#include "broker/UcsNames.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

// First capacity, in UTF-16 units, offered to the broker when readUnits() fetches a character
// value or an element name; the retry size comes from the broker's answer, as readUnits()
// describes.
constexpr int32_t kValueUnits = 256;
// First capacity, in bytes, offered by getByteArray(); a larger value is fetched again at exactly
// the size the broker reports.
constexpr int32_t kByteArrayBytes = 256;
// kMatchName with kAnyType is the mode and type filter passed to both tree searches, so
// findChild() and findSibling() select elements by name whatever their element type.
constexpr int32_t kMatchName = CCI_MATCH_NAME;
constexpr int32_t kAnyType = CCI_ELEMENT_ANY;

// cniElementCharacterValue and cniElementName share this shape (rc out, element, buffer,
// capacity), which lets one pair of readers serve both values and names.
typedef int32_t (*UnitsFunction)(int*, BrokerElement*, BrokerChar*, int32_t);

// A variable-length UTF-16 value: 256 units, then once the size required + 1.
SharedUcsString readUnits(UnitsFunction function, BrokerElement* element) {
  // The lambda binds the element so askBroker only supplies (rc, buffer, capacity) on each
  // attempt; Silently() means a too-small first attempt is not logged, unlike getByteArray().
  BrokerAnswer<BrokerChar> answer = askBroker<BrokerChar>(
      kValueUnits, BrokerResultKind::Terminated, 1,
      [function, element](int* rc, BrokerChar* buffer, int32_t capacity) {
        return function(rc, element, buffer, capacity);
      },
      Silently());
  // Any failure gives an empty pointer, never a partly filled buffer.
  return answer.ok() ? answer.buffer : SharedUcsString();
}

// readUnits() into a buffer of the caller's scope: the text, or null.
const BrokerChar* readUnits(UnitsFunction function, BrokerElement* element,
                            LocalBrokerBuffer<BrokerChar>& units) {
  // The answer refers to the caller's units, so the text lands in a buffer that outlives this
  // call; the returned pointer is valid only while units is.
  BrokerAnswer<BrokerChar, LocalBrokerBuffer<BrokerChar>&> answer{units};
  askBrokerInto(
      answer, kValueUnits, BrokerResultKind::Terminated, 1,
      [function, element](int* rc, BrokerChar* buffer, int32_t capacity) {
        return function(rc, element, buffer, capacity);
      },
      Silently());
  return answer.ok() ? units.get() : nullptr;
}

// A new 9-byte array that a stamp is formatted into; longer output is cut to 8.
SharedString stampBuffer() { return allocateBrokerBuffer<char>(static_cast<int32_t>(kStampBytes)); }

}  // namespace

// The rc set by the broker is not inspected here or in getLastChild(); callers go by the returned
// pointer alone.
BrokerElement* CciXml::getRoot(BrokerMessage* handle) {
  TraceScope trace("CciXml::getRoot");
  if (handle == nullptr) return nullptr;
  int rc = 0;
  return cniRootElement(&rc, handle);
}

BrokerElement* CciXml::getLastChild(BrokerElement* element) {
  TraceScope trace("CciXml::getLastChild");
  if (element == nullptr) return nullptr;
  int rc = 0;
  return cniLastChild(&rc, element);
}

// The name goes through the per-thread UcsNames table; units holds the conversion only for a name
// the table does not keep, and it lives until the search below has used it.
BrokerElement* CciXml::findChild(BrokerElement* element, const char* name) {
  TraceScope trace("CciXml::findChild");
  if (element == nullptr || name == nullptr) return nullptr;
  LocalBrokerBuffer<BrokerChar> units;
  const BrokerChar* ucsName = UcsNames::of(name, units);
  if (ucsName == nullptr) return nullptr;
  int rc = 0;
  return cniSearchFirstChild(&rc, element, kMatchName, kAnyType, ucsName);
}

// Searches only the siblings after element, so calling it on each result in turn walks every
// same-named element in document order, as LocalEnvironment does for "DestinationData".
BrokerElement* CciXml::findSibling(BrokerElement* element, const char* name) {
  TraceScope trace("CciXml::findSibling");
  if (element == nullptr || name == nullptr) return nullptr;
  LocalBrokerBuffer<BrokerChar> units;
  const BrokerChar* ucsName = UcsNames::of(name, units);
  if (ucsName == nullptr) return nullptr;
  int rc = 0;
  return cniSearchNextSibling(&rc, element, kMatchName, kAnyType, ucsName);
}

// Returns the value still in UTF-16, the form the broker takes back; VH3SoapHeader hands these
// straight to cniElementAsBitstream.
SharedUcsString CciXml::getCciCharacterValue(BrokerElement* element) {
  TraceScope trace("CciXml::getCciCharacterValue");
  if (element == nullptr) return SharedUcsString();
  return readUnits(cniElementCharacterValue, element);
}

SharedString CciXml::getCharacterValue(BrokerElement* element) {
  TraceScope trace("CciXml::getCharacterValue");
  // getCciCharacterValue(), with the units in this scope: they are converted here.
  LocalBrokerBuffer<BrokerChar> units;
  const BrokerChar* value = nullptr;
  {
    // This inner trace carries getCciCharacterValue's label, so the trace reads as if that method
    // had been called, though the units stay on this stack instead of in a shared buffer.
    TraceScope inner("CciXml::getCciCharacterValue");
    if (element == nullptr) return SharedString();
    value = readUnits(cniElementCharacterValue, element, units);
  }
  if (value == nullptr) return SharedString();
  return CciString::toMbs(value);
}

// The UTF-16 units are local and are released on return, which is safe because toMbs() has already
// written the converted text into the caller's buffer by then.
const char* CciXml::getCharacterValue(BrokerElement* element, LocalBrokerBuffer<char>& text) {
  TraceScope trace("CciXml::getCharacterValue");
  if (element == nullptr) return nullptr;
  LocalBrokerBuffer<BrokerChar> units;
  const BrokerChar* value = readUnits(cniElementCharacterValue, element, units);
  return value != nullptr ? CciString::toMbs(value, text) : nullptr;
}

// Names are read exactly as character values are, through cniElementName, then converted.
SharedString CciXml::getName(BrokerElement* element) {
  TraceScope trace("CciXml::getName");
  if (element == nullptr) return SharedString();
  LocalBrokerBuffer<BrokerChar> units;
  const BrokerChar* name = readUnits(cniElementName, element, units);
  if (name == nullptr) return SharedString();
  return CciString::toMbs(name);
}

SharedString CciXml::getDateValue(BrokerElement* element) {
  TraceScope trace("CciXml::getDateValue");
  if (element == nullptr) return SharedString();
  int rc = 0;
  const BrokerDate date = cniElementDateValue(&rc, element);
  // Unlike the navigation calls, the broker's rc is checked here: a failed read yields null rather
  // than a stamp of an unset date.
  if (rc != CCI_SUCCESS) return SharedString();
  SharedString text = stampBuffer();
  formatDateStamp(date, text.get());
  return text;
}

// For hour 9, minute 5 and seconds 7.256 the stamp is "0905" followed by 725.6 rounded to "0726",
// that is "09050726".
SharedString CciXml::getGmtTimeValue(BrokerElement* element) {
  TraceScope trace("CciXml::getGmtTimeValue");
  if (element == nullptr) return SharedString();
  int rc = 0;
  const BrokerGmtTime time = cniElementGmtTimeValue(&rc, element);
  if (rc != CCI_SUCCESS) return SharedString();
  SharedString text = stampBuffer();
  formatTimeStamp(time, text.get());
  return text;
}

boost::shared_ptr<ByteArray> CciXml::getByteArray(BrokerElement* element) {
  // A static local needs no capture, so the size handler below can log under this label while
  // staying a captureless lambda.
  static const char* const kLabel = "CciXml::getByteArray";
  TraceScope trace(kLabel);
  if (element == nullptr) return boost::shared_ptr<ByteArray>();
  // The retry asks for exactly the size required: byte values carry no terminator.
  BrokerAnswer<char> answer = askBroker<char>(
      kByteArrayBytes, BrokerResultKind::Length, 0,
      [element](int* rc, char* buffer, int32_t capacity) {
        // The descriptor hands the broker the buffer and its capacity for this attempt.
        const ByteArrayDescriptor descriptor{reinterpret_cast<uint8_t*>(buffer), capacity};
        return cniElementByteArrayValue(rc, element, &descriptor);
      },
      [](int32_t, int32_t required) {
        Logger::debug(kLabel, "Buffer size too small [Required size=%d]", required);
      });
  // A size outside the buffer is a failure too, whatever the return code said.
  if (!answer.ok()) {
    Logger::error(kLabel, "Failed to get byte array value (rc=%d)", answer.rc);
    return boost::shared_ptr<ByteArray>();
  }
  // answer.result is the byte count the broker reported, which is used as the array's length
  // together with the buffer.
  return boost::make_shared<ByteArray>(answer.buffer, answer.result);  // one allocation
}

}  // namespace trelmon::domains::mb::userexit
