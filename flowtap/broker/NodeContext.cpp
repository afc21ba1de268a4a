// NodeContext: node kind and attributes read from the broker on demand.
#include "broker/NodeContext.h"

#include <iterator>
#include <string_view>

#include "broker/node_types.h"

#include "broker/BrokerBuffer.h"
#include "broker/UcsNames.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

// The class label that every trace in this file is written under.
const char kClassLabel[] = "class trelmon::domains::mb::userexit::NodeContext";

constexpr int32_t kTypeUnits = 128;       // a 256-byte buffer
constexpr int32_t kAttributeUnits = 256;  // a 512-byte buffer

// The broker's names, in the order of the kinds they yield (starting at 1).
static_assert(std::size(broker::kTrackedNodeTypes) == SOAPAsyncResponseNode);
// As with the node types above, this ties the size of kTrackedDestinationModes to ZKDestModeList,
// so entry i maps to mode i + 1, and a table and enum that drift apart fail to compile.
static_assert(std::size(broker::kTrackedDestinationModes) == ZKDestModeList);

// The kind (1 to count) whose ASCII name the broker's UTF-16 text spells, or 0.
// Comparing unit by unit gives what comparing the text's UTF-8 form would (a unit
// beyond ASCII matches no ASCII byte), without a conversion through the broker at
// every callback; only names of the text's length are compared.
template <size_t N>
int32_t kindSpelled(const BrokerChar* units, const std::string_view (&names)[N]) {
  // ucsLength() measures the broker's text up to its terminator; any name of another length is
  // skipped without comparing units.
  const auto length = static_cast<size_t>(CciString::ucsLength(units));
  for (size_t i = 0; i < N; ++i) {
    const std::string_view name = names[i];
    if (name.size() != length) continue;
    size_t at = 0;
    while (at < length && units[at] == static_cast<BrokerChar>(static_cast<unsigned char>(name[at]))) ++at;
    // All units matched, so the kind is the index plus one: with the names "fixed", "reply" and
    // "list", the text "list" (length 4) skips the two 5-letter names and returns 3,
    // ZKDestModeList.
    if (at == length) return static_cast<int32_t>(i) + 1;
  }
  // No match: 0 is both UnknownNode and ZKDestModeNone.
  return 0;
}

}  // namespace

NodeContext::NodeContext(BrokerNode* node, MbsMemo* queueNames)
    : node_(node), queueNames_(queueNames), nodeType_(UnknownNode), destinationMode_(ZKDestModeNone) {
  TraceScope trace(kClassLabel, "NodeContext");
}

NodeContext::~NodeContext() { TraceScope trace(kClassLabel, "~NodeContext"); }

void NodeContext::loadNodeType() {
  static const char* const kLabel = "NodeContext::loadNodeType";
  TraceScope trace(kClassLabel, "loadNodeType");
  // With no node the type stays UnknownNode, so every later getNodeType() lands here again.
  if (node_ == nullptr) {
    Logger::debug(kLabel, "No node");
    return;
  }
  LocalBrokerBuffer<BrokerChar> units;
  // answer.buffer refers to units, which is why the text can still be read after askBrokerInto
  // returns.
  BrokerAnswer<BrokerChar, LocalBrokerBuffer<BrokerChar>&> answer{units};
  askBrokerInto(
      answer, kTypeUnits, BrokerResultKind::Terminated, 1,
      [this](int* rc, BrokerChar* buffer, int32_t capacity) {
        return cciGetNodeType(rc, node_, buffer, capacity);
      },
      Silently());
  // On failure nodeType_ is left as it was, so the next getNodeType() asks the broker again.
  if (!answer.ok()) return;
  nodeType_ = static_cast<NodeType>(kindSpelled(answer.buffer.get(), broker::kTrackedNodeTypes));
}

NodeType NodeContext::getNodeType() {
  TraceScope trace(kClassLabel, "getNodeType");
  if (nodeType_ == UnknownNode) loadNodeType();
  Logger::debug("NodeContext::getNodeType", "Node type = %d", static_cast<int>(nodeType_));
  return nodeType_;
}

const BrokerChar* NodeContext::readAttribute(const char* name, LocalBrokerBuffer<BrokerChar>& units) {
  // Failures are logged under the public method's label, since getAttribute() and the load methods
  // all read through here.
  static const char* const kLabel = "NodeContext::getAttribute";
  if (node_ == nullptr) return nullptr;
  // A null name is shown as "(null)" in the logs; UcsNames::of() returns null for it, which ends
  // the call at the conversion check below.
  const char* shown = name != nullptr ? name : "(null)";
  LocalBrokerBuffer<BrokerChar> nameUnits;
  const BrokerChar* ucsName = UcsNames::of(name, nameUnits);
  if (ucsName == nullptr) {
    Logger::error(kLabel, "Failed to convert '%s' to UCS-2", shown);
    return nullptr;
  }
  BrokerAnswer<BrokerChar, LocalBrokerBuffer<BrokerChar>&> answer{units};
  askBrokerInto(
      answer, kAttributeUnits, BrokerResultKind::Terminated, 1,
      [this, ucsName](int* rc, BrokerChar* buffer, int32_t capacity) {
        return cciGetNodeAttribute(rc, node_, ucsName, buffer, capacity);
      },
      Silently());
  if (!answer.ok()) {
    Logger::error(kLabel, "Failed to get attribute %s [rc=%d]", shown, answer.rc);
    return nullptr;
  }
  // The value lives in the caller's units and is valid only while that buffer is.
  return units.get();
}

SharedString NodeContext::getAttribute(const char* name) {
  static const char* const kLabel = "NodeContext::getAttribute";
  TraceScope trace(kClassLabel, "getAttribute");
  LocalBrokerBuffer<BrokerChar> units;
  const BrokerChar* text = readAttribute(name, units);
  if (text == nullptr) return SharedString();
  const char* shown = name != nullptr ? name : "(null)";
  // The conversion may itself yield null, and both outcomes are logged at debug level.
  SharedString value = CciString::toMbs(text);
  if (value) {
    Logger::debug(kLabel, "Value for %s is %s", shown, value.get());
  } else {
    Logger::debug(kLabel, "Value for %s is null", shown);
  }
  return value;
}

void NodeContext::loadZKOutputDestMode() {
  TraceScope trace(kClassLabel, "loadZKOutputDestMode");
  LocalBrokerBuffer<BrokerChar> units;
  const BrokerChar* mode = readAttribute("destinationMode", units);
  if (mode == nullptr) return;
  // A mode name outside the table gives ZKDestModeNone, so it is read again at the next request.
  destinationMode_ = static_cast<ZKOutputDestMode>(kindSpelled(mode, broker::kTrackedDestinationModes));
}

ZKOutputDestMode NodeContext::getZKOutputDestMode() {
  TraceScope trace(kClassLabel, "getZKOutputDestMode");
  if (destinationMode_ == ZKDestModeNone) loadZKOutputDestMode();
  return destinationMode_;
}

void NodeContext::loadZKQueueName() {
  TraceScope trace(kClassLabel, "loadZKQueueName");
  // Without a memo the value goes through getAttribute(), which also logs it; with one, it is
  // converted through queueNames_ instead of CciString::toMbs().
  if (queueNames_ == nullptr) {
    queueName_ = getAttribute("queueName");
    return;
  }
  LocalBrokerBuffer<BrokerChar> units;
  const BrokerChar* text = readAttribute("queueName", units);
  if (text != nullptr) queueName_ = queueNames_->toMbs(text);
}

SharedString NodeContext::getZKQueueName() {
  TraceScope trace(kClassLabel, "getZKQueueName");
  // Only a non-null name is cached, so an absent or failed "queueName" is read again at every
  // call.
  if (!queueName_) loadZKQueueName();
  return queueName_;
}

}  // namespace trelmon::domains::mb::userexit
