// A node of a flow as a callback sees it: kind, attributes, destination mode, queue.
#pragma once
#include <cstdint>

#include "broker/BrokerBuffer.h"
#include "broker/CciString.h"
#include "broker/plugin.h"

namespace trelmon::domains::mb::userexit {

// Node kinds, from the broker's node type names.
enum NodeType : int32_t {
  UnknownNode = 0,
  ZKInputNode = 1,
  ZKOutputNode = 2,
  ZKGetNode = 3,
  JMSClientInputNode = 4,
  JMSClientOutputNode = 5,
  JMSClientReplyNode = 6,
  WSInputNode = 7,
  WSRequestNode = 8,
  WSReplyNode = 9,
  SOAPInputNode = 10,
  SOAPRequestNode = 11,
  SOAPReplyNode = 12,
  SOAPAsyncRequestNode = 13,
  SOAPAsyncResponseNode = 14
};

// The "destinationMode" attribute of a queue output node.
enum ZKOutputDestMode : int32_t {
  ZKDestModeNone = 0,
  ZKDestModeFixed = 1,   // "fixed"
  ZKDestModeReply = 2,   // "reply"
  ZKDestModeList = 3     // "list"
};

class NodeContext {
 public:
  // Stores the handle (which may be null); nothing is read yet. The queue name is
  // converted through queueNames when one is given (the calling thread's).
  explicit NodeContext(BrokerNode* node, MbsMemo* queueNames = nullptr);
  ~NodeContext();
  NodeContext(const NodeContext&) = delete;
  NodeContext& operator=(const NodeContext&) = delete;

  // Each loads on demand while the value is still 0 or null, so an unknown type
  // name or an absent attribute is asked of the broker again at the next request.
  NodeType getNodeType();
  ZKOutputDestMode getZKOutputDestMode();
  SharedString getZKQueueName();
  // The value of the node attribute name, or null.
  SharedString getAttribute(const char* name);

  void loadNodeType();
  void loadZKOutputDestMode();
  void loadZKQueueName();

 private:
  // The attribute's UTF-16 value in units, or null (a failure is logged).
  const BrokerChar* readAttribute(const char* name, LocalBrokerBuffer<BrokerChar>& units);

  BrokerNode* node_;  // borrowed from the broker for the callback
  MbsMemo* queueNames_;  // borrowed from the calling thread, or null
  NodeType nodeType_;
  ZKOutputDestMode destinationMode_;
  SharedString queueName_;
};

}  // namespace trelmon::domains::mb::userexit
