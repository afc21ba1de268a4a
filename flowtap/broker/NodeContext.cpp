// NodeContext: node kind and attributes read from the broker on demand.
#include "broker/NodeContext.h"

#include <iterator>
#include <string_view>

#include "broker/node_types.h"

#include "broker/BrokerBuffer.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

const char kClassLabel[] = "class trelmon::domains::mb::userexit::NodeContext";

constexpr int32_t kTypeUnits = 128;       // a 256-byte buffer
constexpr int32_t kAttributeUnits = 256;  // a 512-byte buffer

// The broker's names, in the order of the kinds they yield (starting at 1).
static_assert(std::size(broker::kTrackedNodeTypes) == SOAPAsyncResponseNode);
static_assert(std::size(broker::kTrackedDestinationModes) == ZKDestModeList);

}  // namespace

NodeContext::NodeContext(BrokerNode* node)
    : node_(node), nodeType_(UnknownNode), destinationMode_(ZKDestModeNone) {
  TraceScope trace(kClassLabel, "NodeContext");
}

NodeContext::~NodeContext() { TraceScope trace(kClassLabel, "~NodeContext"); }

void NodeContext::loadNodeType() {
  static const char* const kLabel = "NodeContext::loadNodeType";
  TraceScope trace(kClassLabel, "loadNodeType");
  if (node_ == nullptr) {
    Logger::debug(kLabel, "No node");
    return;
  }
  LocalBrokerBuffer<BrokerChar> units;
  BrokerAnswer<BrokerChar, LocalBrokerBuffer<BrokerChar>&> answer{units};
  askBrokerInto(
      answer, kTypeUnits, BrokerResultKind::Terminated, 1,
      [this](int* rc, BrokerChar* buffer, int32_t capacity) {
        return cciGetNodeType(rc, node_, buffer, capacity);
      },
      Silently());
  if (!answer.ok()) return;
  LocalBrokerBuffer<char> nameBytes;
  const char* name = CciString::toMbs(answer.buffer.get(), nameBytes);
  if (name == nullptr) {
    Logger::error(kLabel, "Failed to get node type");
    return;
  }
  nodeType_ = UnknownNode;
  const std::string_view found(name);
  for (int32_t type = ZKInputNode; type <= SOAPAsyncResponseNode; ++type) {
    if (found == broker::kTrackedNodeTypes[type - 1]) {
      nodeType_ = static_cast<NodeType>(type);
      break;
    }
  }
}

NodeType NodeContext::getNodeType() {
  TraceScope trace(kClassLabel, "getNodeType");
  if (nodeType_ == UnknownNode) loadNodeType();
  Logger::debug("NodeContext::getNodeType", "Node type = %d", static_cast<int>(nodeType_));
  return nodeType_;
}

SharedString NodeContext::getAttribute(const char* name) {
  static const char* const kLabel = "NodeContext::getAttribute";
  TraceScope trace(kClassLabel, "getAttribute");
  if (node_ == nullptr) return SharedString();
  const char* shown = name != nullptr ? name : "(null)";
  LocalBrokerBuffer<BrokerChar> nameUnits;
  const BrokerChar* ucsName = CciString::toUcs(name, nameUnits);
  if (ucsName == nullptr) {
    Logger::error(kLabel, "Failed to convert '%s' to UCS-2", shown);
    return SharedString();
  }
  LocalBrokerBuffer<BrokerChar> units;
  BrokerAnswer<BrokerChar, LocalBrokerBuffer<BrokerChar>&> answer{units};
  askBrokerInto(
      answer, kAttributeUnits, BrokerResultKind::Terminated, 1,
      [this, ucsName](int* rc, BrokerChar* buffer, int32_t capacity) {
        return cciGetNodeAttribute(rc, node_, ucsName, buffer, capacity);
      },
      Silently());
  if (!answer.ok()) {
    Logger::error(kLabel, "Failed to get attribute %s [rc=%d]", shown, answer.rc);
    return SharedString();
  }
  SharedString value = CciString::toMbs(answer.buffer.get());
  if (value) {
    Logger::debug(kLabel, "Value for %s is %s", shown, value.get());
  } else {
    Logger::debug(kLabel, "Value for %s is null", shown);
  }
  return value;
}

void NodeContext::loadZKOutputDestMode() {
  TraceScope trace(kClassLabel, "loadZKOutputDestMode");
  SharedString mode = getAttribute("destinationMode");
  if (!mode) return;
  const std::string_view found(mode.get());
  for (int32_t m = ZKDestModeFixed; m <= ZKDestModeList; ++m) {
    if (found == broker::kTrackedDestinationModes[m - 1]) {
      destinationMode_ = static_cast<ZKOutputDestMode>(m);
      break;
    }
  }
}

ZKOutputDestMode NodeContext::getZKOutputDestMode() {
  TraceScope trace(kClassLabel, "getZKOutputDestMode");
  if (destinationMode_ == ZKDestModeNone) loadZKOutputDestMode();
  return destinationMode_;
}

void NodeContext::loadZKQueueName() {
  TraceScope trace(kClassLabel, "loadZKQueueName");
  queueName_ = getAttribute("queueName");
}

SharedString NodeContext::getZKQueueName() {
  TraceScope trace(kClassLabel, "getZKQueueName");
  if (!queueName_) loadZKQueueName();
  return queueName_;
}

}  // namespace trelmon::domains::mb::userexit
