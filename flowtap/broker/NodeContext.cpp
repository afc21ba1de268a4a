// NodeContext: node kind and attributes read from the broker on demand.
#include "broker/NodeContext.h"

#include <cstring>

#include "broker/BrokerBuffer.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

constexpr int32_t kTypeUnits = 128;       // a 256-byte buffer
constexpr int32_t kAttributeUnits = 256;  // a 512-byte buffer

const char* const kNodeTypeNames[] = {
    nullptr,
    "ComOrvikZKInputNode",
    "ComOrvikZKOutputNode",
    "ComOrvikZKGetNode",
    "ComOrvikJMSClientInputNode",
    "ComOrvikJMSClientOutputNode",
    "ComOrvikJMSClientReplyNode",
    "ComOrvikWSInputNode",
    "ComOrvikWSRequestNode",
    "ComOrvikWSReplyNode",
    "ComOrvikSOAPInputNode",
    "ComOrvikSOAPRequestNode",
    "ComOrvikSOAPReplyNode",
    "ComOrvikSOAPAsyncRequestNode",
    "ComOrvikSOAPAsyncResponseNode",
};

}  // namespace

NodeContext::NodeContext(BrokerNode* node)
    : node_(node), nodeType_(UnknownNode), destinationMode_(ZKDestModeNone) {
  TraceScope trace("NodeContext", "NodeContext");
}

NodeContext::~NodeContext() { TraceScope trace("NodeContext", "~NodeContext"); }

void NodeContext::loadNodeType() {
  static const char* const kLabel = "NodeContext::loadNodeType";
  TraceScope trace("NodeContext", "loadNodeType");
  if (node_ == nullptr) {
    Logger::debug(kLabel, "No node");
    return;
  }
  int32_t capacity = kTypeUnits;
  SharedUcsString buffer = allocateBrokerBuffer<BrokerChar>(capacity);
  if (!buffer) return;
  int rc = 0;
  const int32_t required = cciGetNodeType(&rc, node_, buffer.get(), capacity);
  if (rc == CCI_BUFFER_TOO_SMALL) {
    if (!isUsableBrokerSize(required)) return;
    capacity = required + 1;
    buffer = allocateBrokerBuffer<BrokerChar>(capacity);
    if (!buffer) return;
    rc = 0;
    cciGetNodeType(&rc, node_, buffer.get(), capacity);
  }
  if (rc != CCI_SUCCESS) return;
  buffer[capacity - 1] = 0;
  SharedString name = CciString::toMbs(buffer.get());
  if (!name) {
    Logger::error(kLabel, "Failed to get node type");
    return;
  }
  nodeType_ = UnknownNode;
  for (int32_t type = ZKInputNode; type <= SOAPAsyncResponseNode; ++type) {
    if (std::strcmp(name.get(), kNodeTypeNames[type]) == 0) {
      nodeType_ = static_cast<NodeType>(type);
      break;
    }
  }
}

NodeType NodeContext::getNodeType() {
  TraceScope trace("NodeContext", "getNodeType");
  if (nodeType_ == UnknownNode) loadNodeType();
  Logger::debug("NodeContext::getNodeType", "Node type = %d", static_cast<int>(nodeType_));
  return nodeType_;
}

SharedString NodeContext::getAttribute(const char* name) {
  static const char* const kLabel = "NodeContext::getAttribute";
  TraceScope trace("NodeContext", "getAttribute");
  if (node_ == nullptr) return SharedString();
  const char* shown = name != nullptr ? name : "(null)";
  int32_t capacity = kAttributeUnits;
  SharedUcsString buffer = allocateBrokerBuffer<BrokerChar>(capacity);
  if (!buffer) return SharedString();
  SharedUcsString ucsName = CciString::toUcs(name);
  if (!ucsName) {
    Logger::error(kLabel, "Failed to convert '%s' to UCS-2", shown);
    return SharedString();
  }
  int rc = 0;
  const int32_t required =
      cciGetNodeAttribute(&rc, node_, ucsName.get(), buffer.get(), capacity);
  if (rc == CCI_BUFFER_TOO_SMALL && isUsableBrokerSize(required)) {
    capacity = required + 1;
    buffer = allocateBrokerBuffer<BrokerChar>(capacity);
    if (!buffer) return SharedString();
    rc = 0;
    cciGetNodeAttribute(&rc, node_, ucsName.get(), buffer.get(), capacity);
  }
  if (rc != CCI_SUCCESS) {
    Logger::error(kLabel, "Failed to get attribute %s [rc=%d]", shown, rc);
    return SharedString();
  }
  buffer[capacity - 1] = 0;
  SharedString value = CciString::toMbs(buffer.get());
  if (value) {
    Logger::debug(kLabel, "Value for %s is %s", shown, value.get());
  } else {
    Logger::debug(kLabel, "Value for %s is null", shown);
  }
  return value;
}

void NodeContext::loadZKOutputDestMode() {
  TraceScope trace("NodeContext", "loadZKOutputDestMode");
  SharedString mode = getAttribute("destinationMode");
  if (!mode) return;
  if (std::strcmp(mode.get(), "fixed") == 0) {
    destinationMode_ = ZKDestModeFixed;
  } else if (std::strcmp(mode.get(), "reply") == 0) {
    destinationMode_ = ZKDestModeReply;
  } else if (std::strcmp(mode.get(), "list") == 0) {
    destinationMode_ = ZKDestModeList;
  }
}

ZKOutputDestMode NodeContext::getZKOutputDestMode() {
  TraceScope trace("NodeContext", "getZKOutputDestMode");
  if (destinationMode_ == ZKDestModeNone) loadZKOutputDestMode();
  return destinationMode_;
}

void NodeContext::loadZKQueueName() {
  TraceScope trace("NodeContext", "loadZKQueueName");
  queueName_ = getAttribute("queueName");
}

SharedString NodeContext::getZKQueueName() {
  TraceScope trace("NodeContext", "getZKQueueName");
  if (!queueName_) loadZKQueueName();
  return queueName_;
}

}  // namespace trelmon::domains::mb::userexit
