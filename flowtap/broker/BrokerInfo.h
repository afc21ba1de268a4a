// The identity of the broker process and the flow a node belongs to.
#pragma once
#include "broker/CciString.h"
#include "broker/plugin.h"

namespace trelmon::domains::mb::userexit {

class BrokerInfo {
 public:
  // Reads the broker, execution group and queue manager names once.
  BrokerInfo();
  ~BrokerInfo();
  BrokerInfo(const BrokerInfo&) = delete;
  BrokerInfo& operator=(const BrokerInfo&) = delete;

  // Null when the broker did not report the name.
  SharedString getBrokerName() const;
  SharedString getExecutionGroupName() const;
  SharedString getQueueManagerName() const;

  // The name of the message flow of node, or null; converted through memo when
  // one is given (the calling thread's, see MbsMemo).
  static SharedString getMessageFlowName(BrokerNode* node, MbsMemo* memo = nullptr);

 private:
  SharedString brokerName_;
  SharedString executionGroupName_;
  SharedString queueManagerName_;
};

}  // namespace trelmon::domains::mb::userexit
