// ZKContext: identifiers, put date and time and reply-to names of a message.
#include "broker/ZKContext.h"

#include "broker/CciXml.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

// Class label that TraceScope receives in every method below.
const char kClassLabel[] = "class trelmon::domains::mb::userexit::ZKContext";

// Turns a descriptor element into its text; readText() treats a null result as a failed decode.
typedef SharedString (*TextDecoder)(BrokerElement*);

// One text field of the descriptor: element name, decoder and messages.
SharedString readText(BrokerElement* zkmd, SharedString* stored, const char* label,
                      const char* elementName, TextDecoder decode, const char* failedMessage, const char* missingMessage) {
  // A non-null stored value is returned without touching the tree, so a field is decoded at most
  // once; a failed or missing read leaves it null, and the next call tries again and logs again.
  if (*stored) return *stored;
  // zkmd is null when the constructor could not reach ZKMD, so each text getter warns on every
  // call.
  if (zkmd == nullptr) {
    Logger::warn(label, "ZKMD not loaded");
    return *stored;
  }
  // The field is looked up by element name among ZKMD's direct children.
  BrokerElement* element = CciXml::findChild(zkmd, elementName);
  if (element == nullptr) {
    Logger::warn(label, "%s", missingMessage);
    return *stored;
  }
  *stored = decode(element);
  if (*stored) {
    Logger::debug(label, "%s=%s", elementName, stored->get());  // "PutDate=%s" and so on
  } else {
    Logger::warn(label, "%s", failedMessage);
  }
  return *stored;
}

// One identifier of the descriptor; nothing is logged while there is no ZKMD.
boost::shared_ptr<ByteArray> readBytes(BrokerElement* zkmd, boost::shared_ptr<ByteArray>* stored,
                                       const char* label, const char* elementName,
                                       const char* failedMessage, const char* missingMessage) {
  // Unlike readText(), a missing ZKMD is silent here; the constructor has already logged it at
  // ERROR.
  if (*stored || zkmd == nullptr) return *stored;
  BrokerElement* element = CciXml::findChild(zkmd, elementName);
  if (element == nullptr) {
    Logger::warn(label, "%s", missingMessage);
    return *stored;
  }
  *stored = CciXml::getByteArray(element);
  if (*stored) {
    (*stored)->log(elementName);
  } else {
    Logger::warn(label, "%s", failedMessage);
  }
  return *stored;
}

}  // namespace

// root_ and zkmd_ start null, so after any early return below every getter sees no ZKMD and
// returns null.
ZKContext::ZKContext(BrokerMessage* message)
    : message_(message), root_(nullptr), zkmd_(nullptr) {
  static const char* const kLabel = "ZKContext::ZKContext";
  TraceScope trace(kClassLabel, "ZKContext");
  if (message_ == nullptr) {
    Logger::error(kLabel, "Message is null");
    return;
  }
  // A null message returns earlier, so getRoot() is only called with a message.
  root_ = CciXml::getRoot(message_);
  if (root_ == nullptr) {
    Logger::error(kLabel, "Failed to get message root element");
    return;
  }
  // Only the root's direct "ZKMD" child is looked up; the fields themselves are read later, on
  // request.
  zkmd_ = CciXml::findChild(root_, "ZKMD");
  if (zkmd_ == nullptr) Logger::error(kLabel, "Failed to get message ZKMD element");
}

boost::shared_ptr<ByteArray> ZKContext::getMessageId() {
  TraceScope trace(kClassLabel, "getMessageId");
  return readBytes(zkmd_, &messageId_, "ZKContext::getMessageId", "MsgId",
                   "Failed to decode the MsgId element", "MsgId not found in ZKMD");
}

boost::shared_ptr<ByteArray> ZKContext::getCorrelationId() {
  TraceScope trace(kClassLabel, "getCorrelationId");
  return readBytes(zkmd_, &correlationId_, "ZKContext::getCorrelationId", "CorrelId",
                   "Failed to decode the CorrelId element", "CorrelId not found in ZKMD");
}

SharedString ZKContext::getPutDate() {
  TraceScope trace(kClassLabel, "getPutDate");
  // Decoded as a date value, unlike the time and reply-to fields.
  return readText(zkmd_, &putDate_, "ZKContext::getPutDate", "PutDate", CciXml::getDateValue,
                  "Failed to decode PutDate element", "PutDate not found in ZKMD");
}

SharedString ZKContext::getPutTime() {
  TraceScope trace(kClassLabel, "getPutTime");
  // Decoded as a GMT time value.
  return readText(zkmd_, &putTime_, "ZKContext::getPutTime", "PutTime", CciXml::getGmtTimeValue,
                  "Failed to decode PutTime element", "PutTime not found in ZKMD");
}

SharedString ZKContext::getReplyToQ() {
  TraceScope trace(kClassLabel, "getReplyToQ");
  // The queue and queue manager names are both plain character values.
  return readText(zkmd_, &replyToQ_, "ZKContext::getReplyToQ", "ReplyToQ",
                  CciXml::getCharacterValue, "Failed to decode ReplyToQ element",
                  "ReplyToQ not found in ZKMD");
}

SharedString ZKContext::getReplyToQMgr() {
  TraceScope trace(kClassLabel, "getReplyToQMgr");
  return readText(zkmd_, &replyToQMgr_, "ZKContext::getReplyToQMgr", "ReplyToQMgr",
                  CciXml::getCharacterValue, "Failed to decode ReplyToQMgr element", "ReplyToQMgr not found in ZKMD");
}

}  // namespace trelmon::domains::mb::userexit
