// The user exit "FlowTap": the process-wide singleton that the broker's callbacks
// reach, its start-up and tear-down, the per-thread flow context and the callbacks
// that turn flow activity into tracking events.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "broker/CciString.h"
#include "broker/plugin.h"
#include "events/EventSlabs.h"
#include "exit/FlowIdentifier.h"
#include "mtcompat/mtcompat.h"
#include "tracking/event_types.h"

namespace trelmon::domains::mb::userexit {

class TTEvent;
class TTEventWriter;
class TTValuesList;
class ThreadExecutor;
class NodeContext;
class ZKContext;

// The five thread-specific keys of the flow context. A key whose creation failed
// is null, and every operation on it logs that it is not initialised.
struct FlowKeys {
  mtc_key_t flowId = nullptr;
  mtc_key_t flowCounter = nullptr;
  mtc_key_t flowName = nullptr;
  mtc_key_t propagatedCallback = nullptr;
  mtc_key_t ttStarted = nullptr;
};

class UserExit {
 public:
  // Build number carried by every event as "UserExitBuild".
  static constexpr const char* kBuild = "1773";

  // Start-up and tear-down; called by the two entry points under their mutex.
  // create() builds and publishes the instance, destroy() waits for the callbacks
  // inside it and deletes it (the protocol is described in UserExit.cpp).
  static void create(const char* installDir);
  static void destroy();
  // The running instance, or null while the system is shut down; borrowed, valid
  // until destroy(). For the thread that calls create() and destroy().
  static UserExit* getInstance();

  // The functions registered with the broker. None lets an exception escape.
  static void inputMessageCallbackWrapper(void* context, BrokerMessage* message,
                                          BrokerMessage* localEnvironment,
                                          BrokerMessage* exceptionList,
                                          BrokerMessage* environment, int32_t inputState,
                                          BrokerNode* node);
  static void transactionEventCallbackWrapper(void* context, BrokerNode* inputNode,
                                              int32_t transactionEvent,
                                              int32_t transactionState);
  static void propagatedMessageCallbackWrapper(void* context, BrokerMessage* message,
                                               BrokerMessage* localEnvironment,
                                               BrokerMessage* exceptionList,
                                               BrokerMessage* environment,
                                               BrokerConnection* connection);
  static void nodeCompletionCallbackWrapper(void* context, BrokerMessage* message,
                                            BrokerMessage* localEnvironment,
                                            BrokerMessage* exceptionList,
                                            BrokerMessage* environment,
                                            BrokerConnection* connection,
                                            int32_t completionState);

  ~UserExit();
  UserExit(const UserExit&) = delete;
  UserExit& operator=(const UserExit&) = delete;

  void registerCallbacks();
  void stop();

  // The callbacks, with the broker's arguments unchanged.
  void inputMessageCallback(void* context, BrokerMessage* message,
                            BrokerMessage* localEnvironment, BrokerMessage* exceptionList,
                            BrokerMessage* environment, int32_t inputState, BrokerNode* node);
  void propagatedMessageCallback(void* context, BrokerMessage* message,
                                 BrokerMessage* localEnvironment, BrokerMessage* exceptionList,
                                 BrokerMessage* environment, BrokerConnection* connection);
  void nodeCompletionCallback(void* context, BrokerMessage* message,
                              BrokerMessage* localEnvironment, BrokerMessage* exceptionList,
                              BrokerMessage* environment, BrokerConnection* connection,
                              int32_t completionState);
  void transactionEventCallback(void* context, BrokerNode* inputNode, int32_t transactionEvent,
                                int32_t transactionState);

  // Flow context of the calling thread.
  SharedString createFlowName(BrokerNode* node);
  // getFlowName(), createFlowIdentifier() and getFlowIdentifier() answer with the
  // thread's own copy, valid until its next call of the same function.
  const SharedString& getFlowName();
  void destroyFlowName();
  const SharedString& createFlowIdentifier(const char* flowName);
  const SharedString& getFlowIdentifier();
  void destroyFlowIdentifier();
  void setPropagatedCallbackFlag(bool value);
  bool lastCallbackWasAPropagatedCallback();
  void setTTStartedFlag(bool value);
  bool ttStartedEventSent();

  // Read-only after construction.
  uint32_t getProcessId() const { return processId_; }
  const char* getHostName() const { return hostName_.get(); }
  const SharedString& getBrokerName() const { return brokerName_; }
  const SharedString& getExecutionGroupName() const { return executionGroupName_; }
  const SharedString& getQueueManagerName() const { return queueManagerName_; }
  const FlowKeys& getFlowKeys() const { return keys_; }
  const boost::shared_ptr<TTEventWriter>& getWriter() const { return writer_; }

 private:
  // The parts that every event of one thread shares while its flow stays the same;
  // read-only once an event holds them, so events share them instead of copying.
  // Each thread has its own, so that threads do not contend for their counts.
  struct ThreadEventParts {
    boost::shared_ptr<TTValuesList> transactionData;  // the same for every event
    std::string flowName;   // of vertical
    std::string flowId;     // of flowLink
    boost::shared_ptr<TTValuesList> vertical;
    SharedString flowLink;  // "FlowID=" and the FlowID
    // The last copies getFlowName() and getFlowIdentifier() gave; callers only read them.
    SharedString flowNameCopy;
    SharedString flowIdCopy;
    Md5Context md5;  // for the thread's FlowIDs
    // The thread's flow name and input queue name, converted once while they stay.
    MbsMemo flowNames;
    MbsMemo queueNames;
    SlabCursor slabs;  // memory for the thread's events and lists
    ThreadEventParts* next = nullptr;
  };

  explicit UserExit(const FlowKeys& keys);

  // The calling thread's parts, made on its first event of this instance.
  ThreadEventParts& threadEventParts();
  // The thread's shared vertical context for flowName, and link for flowId (not null).
  boost::shared_ptr<TTValuesList> verticalContext(ThreadEventParts& parts,
                                                  const SharedString& flowName);
  SharedString flowLink(ThreadEventParts& parts, const SharedString& flowId);

  // Pieces the callbacks share.
  boost::shared_ptr<TTEvent> newEvent(TrackingEventType type, const SharedString& flowName,
                                      const SharedString& flowId);
  // An empty list in the calling thread's slabs.
  static boost::shared_ptr<TTValuesList> newList(ThreadEventParts& parts);
  boost::shared_ptr<TTValuesList> queueStitchList(NodeContext& node, ZKContext& descriptor);
  void addQueueIdentity(TTValuesList& list, const char* queueManagerName);
  void addZKMBID(TTValuesList& list);
  void setSoapLinkId(TTEvent& event, BrokerMessage* message, int hopIncrement,
                     const char* direction);
  void sendEvent(const boost::shared_ptr<TTEvent>& event);
  void sendReplyEvent(BrokerMessage* message, NodeContext& node, const SharedString& flowName,
                      const SharedString& flowId);
  void sendOutputEvents(BrokerMessage* message, BrokerMessage* localEnvironment,
                        NodeContext& target, const SharedString& flowName,
                        const SharedString& flowId);

  uint32_t processId_;
  char processIdText_[32];
  boost::shared_ptr<char[]> hostName_;  // 256 bytes
  SharedString brokerName_;
  SharedString executionGroupName_;
  SharedString queueManagerName_;
  boost::shared_ptr<TTEventWriter> writer_;
  boost::shared_ptr<ThreadExecutor> executor_;
  FlowKeys keys_;  // the process's flow-context keys, copied at construction
  Md5Method md5_;  // for the FlowIDs

  // Set once an output event went without a ZKMBID because the sequence library is
  // missing: that is logged once per start, not for every event.
  std::atomic<bool> sequenceMissingReported_{false};
  // Tells this instance from earlier ones in a thread's cached pointer to its parts.
  const uint64_t serial_;
  // Every thread's parts, newest first; a thread pushes its own once and then
  // reaches them through a thread-local pointer. Freed with the instance.
  std::atomic<ThreadEventParts*> threadParts_{nullptr};
};

}  // namespace trelmon::domains::mb::userexit
