// Navigation of the broker's element trees and typed reading of element values.
#pragma once
#include <boost/shared_ptr.hpp>

#include "broker/ByteArray.h"
#include "broker/CciString.h"
#include "broker/plugin.h"

namespace trelmon::domains::mb::userexit {

// A null element (or handle) always yields null without calling the broker.
class CciXml {
 public:
  static BrokerElement* getRoot(BrokerMessage* handle);
  static BrokerElement* getLastChild(BrokerElement* element);
  static BrokerElement* findChild(BrokerElement* element, const char* name);
  static BrokerElement* findSibling(BrokerElement* element, const char* name);
  static SharedUcsString getCciCharacterValue(BrokerElement* element);
  static SharedString getCharacterValue(BrokerElement* element);
  // The same value converted into text, a buffer of the caller's scope: no copy is
  // made for a value that is only read. Null when there is none.
  static const char* getCharacterValue(BrokerElement* element, LocalBrokerBuffer<char>& text);
  static SharedString getName(BrokerElement* element);
  // "YYYYMMDD".
  static SharedString getDateValue(BrokerElement* element);
  // "HHMMSSCC", CC the hundredths of a second.
  static SharedString getGmtTimeValue(BrokerElement* element);
  static boost::shared_ptr<ByteArray> getByteArray(BrokerElement* element);

 private:
  CciXml() = delete;
};

}  // namespace trelmon::domains::mb::userexit
