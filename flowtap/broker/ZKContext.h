// The queuing descriptor ("ZKMD") of a message, read lazily and kept.
#pragma once
#include <boost/shared_ptr.hpp>

#include "broker/ByteArray.h"
#include "broker/CciString.h"
#include "broker/plugin.h"

namespace trelmon::domains::mb::userexit {

class ZKContext {
 public:
  // Finds the message root and its "ZKMD" child at once; the fields on request.
  explicit ZKContext(BrokerMessage* message);
  ZKContext(const ZKContext&) = delete;
  ZKContext& operator=(const ZKContext&) = delete;

  // Each returns the stored value, reading it first while it is still null.
  boost::shared_ptr<ByteArray> getMessageId();
  boost::shared_ptr<ByteArray> getCorrelationId();
  SharedString getPutDate();      // "YYYYMMDD"
  SharedString getPutTime();      // "HHMMSSCC"
  SharedString getReplyToQ();
  SharedString getReplyToQMgr();

 private:
  BrokerMessage* message_;  // borrowed from the broker for the callback
  BrokerElement* root_;
  BrokerElement* zkmd_;
  boost::shared_ptr<ByteArray> messageId_;
  boost::shared_ptr<ByteArray> correlationId_;
  SharedString putDate_;
  SharedString putTime_;
  SharedString replyToQ_;
  SharedString replyToQMgr_;
};

}  // namespace trelmon::domains::mb::userexit
