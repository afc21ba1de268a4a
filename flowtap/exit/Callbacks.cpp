// The four callbacks: input message, propagated message, node completion and
// transaction event, and the event parts they share.
#include <cstdio>
#include <cstring>

#include <boost/make_shared.hpp>

#include "broker/ByteArray.h"
#include "broker/LocalEnvironment.h"
#include "broker/NodeContext.h"
#include "broker/VH3SoapHeader.h"
#include "broker/ZKContext.h"
#include "events/CommonSharedLib.h"
#include "events/TTEvent.h"
#include "events/TTEventWriter.h"
#include "events/TTValuesList.h"
#include "exit/UserExit.h"
#include "platform/host.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

// The SOAP link id is built in this many bytes; longer ids are cut.
constexpr size_t kSoapLinkIdBytes = 256;

// Values longer than the list's 16-bit length are cut to it.
uint16_t listLength(size_t length) {
  // Lengths up to 65535 pass unchanged. A 70000-byte value is recorded as its first 65535 bytes,
  // since add() copies only length bytes.
  return length > 65535 ? static_cast<uint16_t>(65535) : static_cast<uint16_t>(length);
}

// A null value adds nothing. The length comes from strlen, so nothing after the first 0 of the
// text is sent.
void addText(TTValuesList& list, const char* name, const char* value) {
  if (value != nullptr) list.add(name, value, listLength(std::strlen(value)));
}

// An empty pointer or an array without a buffer adds nothing. The array's size is cut to 16 bits
// the same way text is.
void addBytes(TTValuesList& list, const char* name, const boost::shared_ptr<ByteArray>& bytes) {
  if (bytes && bytes->getValue() != nullptr) {
    list.add(name, bytes->getValue(), listLength(static_cast<size_t>(bytes->getSize())));
  }
}

// Present means neither null nor empty. Callers use it to leave out empty names instead of sending
// empty values.
bool present(const char* text) { return text != nullptr && text[0] != '\0'; }
bool present(const SharedString& text) { return present(text.get()); }

}  // namespace

// ---- Shared event parts ------------------------------------------------------------

boost::shared_ptr<TTEvent> UserExit::newEvent(TrackingEventType type, const SharedString& flowName,
                                              const SharedString& flowId) {
  // Every event of a thread draws its storage and its cached lists from the same per-thread parts,
  // so most events allocate only from that thread's slabs.
  ThreadEventParts& parts = threadEventParts();
  // The object and its count in one block of the thread's slabs.
  boost::shared_ptr<TTEvent> event =
      boost::allocate_shared<TTEvent>(SlabAllocator<TTEvent>(parts.slabs), type);
  // The transaction data list is built on a thread's first event and then shared by every later
  // event of that thread. Its only entry is the build text.
  if (!parts.transactionData) {
    parts.transactionData = newList(parts);
    addText(*parts.transactionData, "UserExitBuild", kBuild);
  }
  event->setTransactionData(parts.transactionData);
  // The vertical context is reused while the flow name stays the same. An event without a flow id
  // gets no vertical link id.
  event->setVerticalContext(verticalContext(parts, flowName));
  if (flowId) event->setVerticalLinkId(flowLink(parts, flowId));
  return event;
}

boost::shared_ptr<TTValuesList> UserExit::newList(ThreadEventParts& parts) {
  return boost::allocate_shared<TTValuesList>(SlabAllocator<TTValuesList>(parts.slabs));
}

// The first call on a thread, or the first after serial_ has changed, allocates the thread's parts
// and pushes them onto threadParts_. Later calls return the cached pointer without touching the
// shared head.
UserExit::ThreadEventParts& UserExit::threadEventParts() {
  // Plain thread-locals, with nothing to run at the thread's end: the parts belong
  // to the instance, and a serial of another instance means they are not these.
  thread_local uint64_t serial = 0;
  thread_local ThreadEventParts* parts = nullptr;
  // A serial that differs from serial_ means the cached pointer belongs to another instance, so it
  // is not used here.
  if (serial == serial_ && parts != nullptr) return *parts;
  auto* made = new ThreadEventParts();
  made->next = threadParts_.load(std::memory_order_relaxed);
  // On failure, compare_exchange_weak reloads made->next with the current head, so the loop
  // retries until made sits on top. Release ordering publishes made's fields together with the new
  // head.
  while (!threadParts_.compare_exchange_weak(made->next, made, std::memory_order_release,
                                             std::memory_order_relaxed)) {
  }
  serial = serial_;
  parts = made;
  return *made;
}

boost::shared_ptr<TTValuesList> UserExit::verticalContext(ThreadEventParts& parts,
                                                          const SharedString& flowName) {
  // The cached list is returned only for the flow name it was built for. A null flow name never
  // uses the cache.
  if (flowName && parts.vertical && parts.flowName == flowName.get()) return parts.vertical;
  boost::shared_ptr<TTValuesList> vertical = newList(parts);
  addText(*vertical, "ComponentName", "Sarnet Message Broker");
  addText(*vertical, "TransactionName", flowName.get());
  addText(*vertical, "ApplicationName", executionGroupName_.get());
  addText(*vertical, "ServerName", hostName_.get());
  // A null flow name still gets a list, with no TransactionName because addText skips null values,
  // but that list is not cached.
  if (flowName) {
    parts.flowName = flowName.get();
    parts.vertical = vertical;
  }
  return vertical;
}

SharedString UserExit::flowLink(ThreadEventParts& parts, const SharedString& flowId) {
  // Like the vertical context, the link text is built once per flow id and thread, then shared by
  // the events that follow.
  if (parts.flowLink && parts.flowId == flowId.get()) return parts.flowLink;
  const size_t length = std::strlen(flowId.get());
  // The 8 extra bytes hold the 7 characters of "FlowID=" plus the id's terminating 0. The id
  // "ab12" gives a 12-byte buffer holding "FlowID=ab12" and its 0.
  SharedString link = makeSharedText(length + 8);
  std::memcpy(link.get(), "FlowID=", 7);
  std::memcpy(link.get() + 7, flowId.get(), length + 1);
  parts.flowId = flowId.get();
  parts.flowLink = link;
  return link;
}

// The calling thread's id as decimal text, formatted once per thread.
static const char* threadIdText() {
  // 24 bytes hold any 64-bit unsigned decimal, which has at most 20 digits, with its 0. An empty
  // first byte marks the text as not yet formatted.
  thread_local char text[24] = {};
  if (text[0] == '\0') {
    std::snprintf(text, sizeof text, "%lu",
                  static_cast<unsigned long>(trelmon::platform::thread_id()));
  }
  return text;
}

void UserExit::addQueueIdentity(TTValuesList& list, const char* queueManagerName) {
  addText(list, "ProcessID", processIdText_);
  addText(list, "ThreadID", threadIdText());
  // An unknown queue manager is left out rather than sent as a made-up value.
  if (queueManagerName != nullptr && queueManagerName[0] != '\0') {
    addText(list, "QueueManagerName", queueManagerName);
  }
}

boost::shared_ptr<TTValuesList> UserExit::queueStitchList(NodeContext& node,
                                                          ZKContext& descriptor) {
  // Every value is copied into the list, so the descriptor's buffers need not outlive the event. A
  // null put date or time is simply left out.
  boost::shared_ptr<TTValuesList> list = newList(threadEventParts());
  addQueueIdentity(*list, queueManagerName_.get());
  SharedString queueName = node.getZKQueueName();
  // The queue name comes from the node, while the ids, date and time come from the message's
  // descriptor.
  if (present(queueName)) addText(*list, "QueueName", queueName.get());
  addBytes(*list, "MessageID", descriptor.getMessageId());
  addBytes(*list, "CorrelationID", descriptor.getCorrelationId());
  addText(*list, "PutDate", descriptor.getPutDate().get());
  addText(*list, "PutTime", descriptor.getPutTime().get());
  return list;
}

void UserExit::addZKMBID(TTValuesList& list) {
  static const char* const kLabel = "UserExit::propagatedMessageCallback";
  // The library stays as it is while the instance runs (it is unloaded only after
  // destroy() has waited for the callbacks), so one check suffices.
  if (!CommonSharedLib::available()) {
    // exchange lets only the first thread that finds the library missing log the info line. After
    // that, the sequence number is skipped silently.
    if (!sequenceMissingReported_.exchange(true, std::memory_order_relaxed)) {
      Logger::info(kLabel,
                   "ZKMBID is excluded from the outbound event due to missing QAVOCommonShared "
                   "library.  Please check your configuration.");
    }
    return;
  }
  const uint64_t number = CommonSharedLib::getNextSeqNo();
  // A sequence number of 0 adds nothing to the list and is only logged at debug.
  if (number == 0) {
    Logger::debug(kLabel, "ZKMBID=0");
    return;
  }
  unsigned char bytes[8];
  // The bytes are stored least significant first, whatever the host's byte order. The number
  // 0x0102 becomes 02 01 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(number >> (8 * i));
  list.add("ZKMBID", bytes, 8);
  // Each byte is widened through signed char. Bytes from 0x80 upward therefore log sign-extended,
  // so 0x9A prints as FFFFFF9A.
  auto widened = [&bytes](int i) {
    return static_cast<unsigned>(static_cast<int>(static_cast<signed char>(bytes[i])));
  };
  Logger::debug(kLabel, "ZKMBID=%X %X %X %X %X %X %X %X", widened(0), widened(1), widened(2),
                widened(3), widened(4), widened(5), widened(6), widened(7));
}

void UserExit::setSoapLinkId(TTEvent& event, BrokerMessage* message, int hopIncrement,
                             const char* direction) {
  VH3SoapHeader header(message);
  header.parseVH3SoapHeader();
  SharedString sfid = header.getSFID();
  SharedString soCode = header.getSOCode();
  // No link id is set unless the header yields both the SFID and the SO code.
  if (!sfid || !soCode) return;
  // snprintf cuts what does not fit and always terminates.
  SharedString link = boost::make_shared<char[]>(kSoapLinkIdBytes);
  // The hop count is the header's value plus hopIncrement. A reply passes 1, so a header hop count
  // of 2 is recorded as 3. Text longer than 255 characters is cut.
  std::snprintf(link.get(), kSoapLinkIdBytes, "SFID=%s,FromSOCode=%s,HopCount=%d,Flow=%s",
                sfid.get(), soCode.get(), static_cast<int>(header.getHopCount()) + hopIncrement,
                direction);
  event.setHorizontalLinkId(link);
}

void UserExit::sendEvent(const boost::shared_ptr<TTEvent>& event) {
  // Without a writer the event is let go with nothing sent or counted.
  if (writer_) writer_->send(event);
}

// A reply obtained by a request node or a queue get node.
void UserExit::sendReplyEvent(BrokerMessage* message, NodeContext& node,
                              const SharedString& flowName, const SharedString& flowId) {
  // Only request nodes, which get a SOAP link id, and queue get nodes, which get a queue stitch
  // list, report a reply. Every other node type sends nothing here.
  switch (node.getNodeType()) {
    case WSRequestNode:
    case SOAPRequestNode: {
      boost::shared_ptr<TTEvent> event = newEvent(TRACKING_EVENT_REPLY, flowName, flowId);
      setSoapLinkId(*event, message, 1, "ResponseFlow");
      sendEvent(event);
      break;
    }
    case ZKGetNode: {
      ZKContext descriptor(message);
      boost::shared_ptr<TTEvent> event = newEvent(TRACKING_EVENT_REPLY, flowName, flowId);
      event->setHorizontalStitchIds(queueStitchList(node, descriptor));
      sendEvent(event);
      break;
    }
    default:
      break;
  }
}

// Messages leaving the flow at the target node.
void UserExit::sendOutputEvents(BrokerMessage* message, BrokerMessage* localEnvironment,
                                NodeContext& target, const SharedString& flowName,
                                const SharedString& flowId) {
  switch (target.getNodeType()) {
    case ZKOutputNode: {
      const ZKOutputDestMode mode = target.getZKOutputDestMode();
      // In fixed mode the queue comes from the node, and in reply mode from the message's reply-to
      // queue. List mode sends one event per destination. Any other mode sends nothing.
      if (mode == ZKDestModeFixed || mode == ZKDestModeReply) {
        boost::shared_ptr<TTValuesList> list = newList(threadEventParts());
        addQueueIdentity(*list, queueManagerName_.get());
        if (mode == ZKDestModeFixed) {
          SharedString queueName = target.getZKQueueName();
          if (present(queueName)) addText(*list, "QueueName", queueName.get());
        } else {
          ZKContext descriptor(message);
          SharedString replyTo = descriptor.getReplyToQ();
          if (present(replyTo)) addText(*list, "QueueName", replyTo.get());
        }
        // The event (and its timestamp) comes before its sequence number.
        boost::shared_ptr<TTEvent> event = newEvent(TRACKING_EVENT_OUTPUT, flowName, flowId);
        // The sequence number is drawn only after the event exists, so sequence numbers follow
        // event creation.
        addZKMBID(*list);
        event->setHorizontalStitchIds(list);
        sendEvent(event);
      } else if (mode == ZKDestModeList) {
        // The names are copied into each event's list straight from the buffers
        // they were converted into, with nothing allocated for them on the way.
        LocalEnvironment environment(localEnvironment);
        // Each destination gets its own list, event and sequence number. The destination's own
        // queue manager and queue names win. Otherwise the instance's queue manager and the node's
        // fixed queue are used.
        environment.forEachZKDestination([&](const LocalEnvironment::DestinationNames& names) {
          boost::shared_ptr<TTValuesList> list = newList(threadEventParts());
          addQueueIdentity(*list, present(names.queueManagerName) ? names.queueManagerName
                                                                  : queueManagerName_.get());
          if (present(names.queueName)) {
            addText(*list, "QueueName", names.queueName);
          } else {
            SharedString queueName = target.getZKQueueName();
            if (present(queueName)) addText(*list, "QueueName", queueName.get());
          }
          boost::shared_ptr<TTEvent> event = newEvent(TRACKING_EVENT_OUTPUT, flowName, flowId);
          addZKMBID(*list);
          event->setHorizontalStitchIds(list);
          sendEvent(event);
        });
      }
      break;
    }
    case JMSClientOutputNode:
    case JMSClientReplyNode:
    case WSRequestNode:
    case WSReplyNode:
    case SOAPRequestNode:
    case SOAPReplyNode:
    case SOAPAsyncRequestNode:
    // These node types carry no queue stitch ids. They get a SOAP link id with the header's hop
    // count unchanged, and only when the header has both ids.
    case SOAPAsyncResponseNode: {
      boost::shared_ptr<TTEvent> event = newEvent(TRACKING_EVENT_OUTPUT, flowName, flowId);
      setSoapLinkId(*event, message, 0, "RequestFlow");
      sendEvent(event);
      break;
    }
    default:
      break;
  }
}

// ---- Callbacks ----------------------------------------------------------------------

void UserExit::inputMessageCallback(void*, BrokerMessage* message, BrokerMessage*,
                                    BrokerMessage*, BrokerMessage*, int32_t, BrokerNode* node) {
  TraceScope trace("UserExit", "inputMessageCallback");
  SharedString flowName = createFlowName(node);
  // Without a flow name nothing is sent and the started flag stays as it was.
  if (!flowName) {
    Logger::warn("", "Failed to get message flow name");
    return;
  }
  const SharedString& flowId = createFlowIdentifier(flowName.get());
  if (!flowId) {
    Logger::warn("", "Failed to generate a flow identifier");
    // The flow name was already made for this input, so it is destroyed before returning without
    // an event.
    destroyFlowName();
    return;
  }
  // Only this context is given the thread's queueNames from its parts. The contexts of the other
  // callbacks are built from the node alone.
  NodeContext context(node, &threadEventParts().queueNames);
  boost::shared_ptr<TTEvent> event;
  switch (context.getNodeType()) {
    case ZKInputNode:
    case ZKGetNode: {
      ZKContext descriptor(message);
      event = newEvent(TRACKING_EVENT_INPUT, flowName, flowId);
      event->setHorizontalStitchIds(queueStitchList(context, descriptor));
      break;
    }
    case WSInputNode:
    case JMSClientInputNode:
    case SOAPInputNode:
      event = newEvent(TRACKING_EVENT_INPUT, flowName, flowId);
      setSoapLinkId(*event, message, 0, "RequestFlow");
      break;
    default:
      // Any other node type is still reported, as an other-input event without stitch or link ids.
      event = newEvent(TRACKING_EVENT_OTHER_INPUT, flowName, flowId);
      break;
  }
  sendEvent(event);
  // The started flag is set only after the input event has gone to sendEvent. The other three
  // callbacks each return at once while ttStartedEventSent() is false.
  setTTStartedFlag(true);
}

void UserExit::propagatedMessageCallback(void*, BrokerMessage* message,
                                         BrokerMessage* localEnvironment, BrokerMessage*,
                                         BrokerMessage*, BrokerConnection* connection) {
  static const char* const kLabel = "UserExit::propagatedMessageCallback";
  TraceScope trace("UserExit", "propagatedMessageCallback");
  if (!ttStartedEventSent()) return;
  const SharedString& flowName = getFlowName();
  if (!flowName) {
    Logger::error(kLabel, "Unabled to retrive stored FlowName");
    return;
  }
  int rc = 0;
  // rc is reset before each lookup, and any non-zero value ends the callback with no event. The
  // propagated flag is still set, as it is after a full pass.
  BrokerNode* sourceNode = cciGetSourceNode(&rc, connection);
  if (rc != 0) {
    Logger::error(kLabel, "Failed to get source node");
    setPropagatedCallbackFlag(true);
    return;
  }
  // Each node's type is asked when an event needs it: the source's only for a reply.
  NodeContext source(sourceNode);
  rc = 0;
  BrokerNode* targetNode = cciGetTargetNode(&rc, connection);
  if (rc != 0) {
    Logger::error(kLabel, "Failed to get target node");
    setPropagatedCallbackFlag(true);
    return;
  }
  NodeContext target(targetNode);

  const SharedString& flowId = getFlowIdentifier();
  // When the previous callback left the propagated flag set, the source node gets a reply event
  // first, before the target's output events.
  if (lastCallbackWasAPropagatedCallback()) {
    sendReplyEvent(message, source, flowName, flowId);
  }
  sendOutputEvents(message, localEnvironment, target, flowName, flowId);
  // Setting the flag at the end makes the next propagation treat its source as having replied, and
  // lets the next node completion report a reply.
  setPropagatedCallbackFlag(true);
}

void UserExit::nodeCompletionCallback(void*, BrokerMessage* message, BrokerMessage*,
                                      BrokerMessage*, BrokerMessage*, BrokerConnection* a6,
                                      int32_t) {
  TraceScope trace("UserExit", "nodeCompletionCallback");
  if (!ttStartedEventSent()) return;
  const SharedString& flowName = getFlowName();
  if (!flowName) {
    Logger::error("UserExit::nodeCompletionCallback", "Failed to retrieve stored FlowName");
    return;
  }
  // Only the first completion after a propagation can report a reply. The flag is cleared before
  // the target lookup, so a failing lookup also uses it up.
  if (!lastCallbackWasAPropagatedCallback()) return;
  setPropagatedCallbackFlag(false);
  int rc = 0;
  BrokerNode* node = cciGetTargetNode(&rc, a6);
  if (rc != 0) return;
  NodeContext context(node);
  const SharedString& flowId = getFlowIdentifier();
  sendReplyEvent(message, context, flowName, flowId);
}

void UserExit::transactionEventCallback(void*, BrokerNode*, int32_t, int32_t) {
  TraceScope trace("UserExit", "transactionEventCallback");
  if (!ttStartedEventSent()) return;
  const SharedString& flowName = getFlowName();
  if (!flowName) {
    Logger::error("UserExit::transactionEventCallback", "Failed to retrieve stored FlowName");
    return;
  }
  // The end event takes the stored flow id before it and the flow name are destroyed. Clearing the
  // started flag makes later callbacks return until the next input.
  sendEvent(newEvent(TRACKING_EVENT_END, flowName, getFlowIdentifier()));
  setTTStartedFlag(false);
  destroyFlowIdentifier();
  destroyFlowName();
}

}  // namespace trelmon::domains::mb::userexit
