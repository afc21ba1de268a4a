// UserExit start-up and tear-down, the singleton and the four wrappers the broker
// calls.
#include "exit/UserExit.h"

#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "binding/Exception.h"
#include "binding/ThreadLibrary.h"
#include "broker/BrokerInfo.h"
#include "events/CommonSharedLib.h"
#include "events/EvsinkLib.h"
#include "events/TTEventWriter.h"
#include "events/TTValuesList.h"
#include "events/ThreadExecutor.h"
#include "platform/host.h"
#include "support/ConfigManager.h"
#include "support/Boundary.h"
#include "support/ConfigReader.h"
#include "support/HostUtilities.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

// The keys of the flow context, made by the first create() and kept while the
// library is loaded: a thread keeps its counter and its values across a stop and a
// new start, and the key destructor (free) reclaims them when the thread ends. Keys
// deleted at every stop would leave each live thread's values behind, and a callback
// still draining could use a key that a new start has just handed out again.
FlowKeys processKeys;  // written by create() only
// Instance serials start from the monotonic clock at load, never 0 (what a thread
// that never met an instance holds): a library loaded again does not repeat a
// serial that a thread may still hold from an earlier load.
std::atomic<uint64_t> nextSerial{
    static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1};

void createKey(mtc_key_t* key) {
  if (*key != nullptr) return;
  mtc_key_t made = nullptr;
  if (ThreadLibrary::pthread_key_create(&made, ::free) == 0) *key = made;
}

// Runs one callback for a wrapper: a shut-down system is a warning, anything else
// an error under the wrapper's label; nothing escapes to the broker.
template <typename Call>
void guarded(const char* label, Call call) noexcept {
  atBoundary(label, [&] {
    try {
      call();
    } catch (const UserExitShuttingDownException& e) {
      Logger::warn(label, "%s", e.getMessage());
    }
  });
}

// The running instance and its lifetime. This is the only way a callback reaches
// the instance:
//
//   - create() builds the instance completely, then publishes it in `running`.
//     `running` owns it: it is deleted only by destroy().
//   - A callback counts itself in its thread's stripe, then reads `running`. If it
//     is empty, the system is shut down: the callback uncounts itself and warns.
//     Otherwise it uses the instance, without touching any reference count (every
//     broker thread would write it on every callback), and uncounts itself when
//     it returns.
//   - destroy() empties `running`, waits until no stripe counts a callback, then
//     stops and deletes the instance.
//
// Both sides use sequentially consistent operations: either a callback's count is
// seen by destroy()'s wait, or the callback sees `running` empty. The release of
// the count pairs with the wait's reads, so whatever a callback did with the
// instance comes before its deletion. Stripes are a cache line each so that
// threads do not contend for one counter. create() and destroy() are serialised by
// the entry points' mutex (tests call them from one thread).
constexpr size_t kCallbackStripes = 16;
struct alignas(64) CallbackStripe {
  std::atomic<long> inside{0};
};
CallbackStripe callbackStripes[kCallbackStripes];
std::atomic<UserExit*> running{nullptr};
std::atomic<unsigned> nextStripe{0};

CallbackStripe& stripeOfThread() {
  thread_local const unsigned index =
      nextStripe.fetch_add(1, std::memory_order_relaxed) % kCallbackStripes;
  return callbackStripes[index];
}

// Runs call with the running instance; throws UserExitShuttingDownException when
// there is none.
template <typename Call>
void withInstance(Call call) {
  CallbackStripe& stripe = stripeOfThread();
  stripe.inside.fetch_add(1, std::memory_order_seq_cst);
  struct Leave {
    CallbackStripe& stripe;
    ~Leave() { stripe.inside.fetch_sub(1, std::memory_order_release); }
  } leave{stripe};
  UserExit* exit = running.load(std::memory_order_seq_cst);
  if (exit == nullptr) throw UserExitShuttingDownException();
  call(*exit);
}

// Waits until no callback is on its way through `running`.
void waitForCallbacks() {
  for (int round = 0;; ++round) {
    long inside = 0;
    for (const CallbackStripe& stripe : callbackStripes) {
      inside += stripe.inside.load(std::memory_order_seq_cst);
    }
    if (inside == 0) return;
    if (round < 100) {
      sched_yield();
    } else {
      struct timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace

UserExit::UserExit(const FlowKeys& keys)
    : processId_(trelmon::platform::process_id()),
      processIdText_{},
      keys_(keys),
      serial_(nextSerial.fetch_add(1, std::memory_order_relaxed)) {
  keepSpareSlabs(true);  // until destroy() has seen every event go
  std::snprintf(processIdText_, sizeof processIdText_, "%lu",
                static_cast<unsigned long>(processId_));
  hostName_ = boost::make_shared<char[]>(256);
  userexit::getHostName(hostName_.get(), 256);

  BrokerInfo info;
  brokerName_ = info.getBrokerName();
  executionGroupName_ = info.getExecutionGroupName();
  queueManagerName_ = info.getQueueManagerName();
  if (!brokerName_ || brokerName_[0] == '\0') Logger::warn("", "Broker name unknown");
  if (!executionGroupName_ || executionGroupName_[0] == '\0') {
    Logger::warn("", "Execution group name unknown");
  }
  if (!queueManagerName_ || queueManagerName_[0] == '\0') {
    Logger::warn("", "Queue manager name unknown");
  }

  writer_.reset(new TTEventWriter());
  if (ConfigManager::getInstance().multiThreadedWriter()) {
    executor_.reset(new ThreadExecutor());
    executor_->execute(writer_);
  }
}

// The keys stay (see processKeys); executor and writer are released by stop().
UserExit::~UserExit() {
  ThreadEventParts* parts = threadParts_.load(std::memory_order_acquire);
  while (parts != nullptr) {
    ThreadEventParts* next = parts->next;
    delete parts;
    parts = next;
  }
}

void UserExit::create(const char* installDir) {
  // Without the thread functions it calls the plug-in could guard nothing; its log
  // needs them too, so standard error says why the exit stays off.
  if (!ThreadLibrary::isBound()) {
    if (!ThreadLibrary::isLoaded()) {
      std::fprintf(stderr, "flowtap: ERROR UserExit::create: the thread library of %s could not be loaded; "
                   "tracking stays off\n", installDir != nullptr ? installDir : "");
    } else {
      std::fprintf(stderr, "flowtap: ERROR UserExit::create: the thread library lacks %s; tracking stays off\n",
                   ThreadLibrary::firstMissing());
    }
    return;
  }
  ConfigManager& config = ConfigManager::getInstance();
  config.setInstallDir(installDir != nullptr ? installDir : "");
  ConfigReader().run();
  const Settings settings = config.snapshot();
  Logger::init(settings.logFile, settings.logLevel, settings.logTrace, settings.logLimit,
               settings.logMaxfiles);
  Logger::info("", "Logger started");
  if (!EvsinkLib::load(settings.installDir)) Logger::error("", "Failed to load EVSINK");
  CommonSharedLib::load();

  // A key that could not be made stays null (its operations log that); the next
  // start tries it again.
  createKey(&processKeys.flowId);
  createKey(&processKeys.flowCounter);
  createKey(&processKeys.flowName);
  createKey(&processKeys.propagatedCallback);
  createKey(&processKeys.ttStarted);

  // Published only once complete, after the libraries and keys are in place, so
  // that a callback of an earlier registration never meets a half-started system.
  UserExit* exit = running.load(std::memory_order_seq_cst);
  if (exit == nullptr) {
    exit = new UserExit(processKeys);
    running.store(exit, std::memory_order_seq_cst);
  }
  exit->registerCallbacks();
}

void UserExit::destroy() {
  UserExit* last = nullptr;
  {
    TraceScope trace("UserExit", "destroy");
    last = running.exchange(nullptr, std::memory_order_seq_cst);
  }
  // No callback reaches the instance now. Those already inside use it, its writer
  // and through them the tracking library: the writer stops and the libraries go
  // only once the last of them has returned.
  waitForCallbacks();
  if (last != nullptr) {
    last->stop();
    delete last;
  }
  // Every event went with the instance: the slabs kept for reuse go back to the heap.
  keepSpareSlabs(false);
  releaseSpareSlabs();
  CommonSharedLib::unload();
  EvsinkLib::unload();
  Logger::info("", "Logger ended");
  Logger::shutdown();
}

UserExit* UserExit::getInstance() { return running.load(std::memory_order_seq_cst); }

void UserExit::registerCallbacks() {
  static const char* const kLabel = "UserExit::registerCallbacks";
  TraceScope trace("UserExit", "registerCallbacks");
  SharedUcsString name = CciString::toUcs("FlowTap");
  if (!name) {
    Logger::error(kLabel, "Failed to initialize user exit name");
    return;
  }
  static const UserExitFunctionTable table = {
      0,
      {'X', 'V', 'F', 'T'},  // USER_EXIT_TABLE_EYECATCHER without its terminator
      USER_EXIT_TABLE_VERSION,
      &UserExit::inputMessageCallbackWrapper,
      &UserExit::transactionEventCallbackWrapper,
      &UserExit::propagatedMessageCallbackWrapper,
      &UserExit::nodeCompletionCallbackWrapper};
  int rc = 0;
  cciRegisterUserExit(&rc, name.get(), nullptr, &table);
  switch (rc) {
    case CCI_SUCCESS:
      Logger::info(kLabel, "QAVO user exit registered");
      break;
    case CCI_DUPLICATE_EXIT:
      Logger::warn(kLabel, "Duplicate QAVO user exit registration");
      break;
    case CCI_INVALID_EXIT_NAME:
      Logger::error(kLabel, "Invalid QAVO user exit name");
      break;
    default:
      Logger::error(kLabel, "QAVO user exit registration failed");
      break;
  }
}

void UserExit::stop() {
  TraceScope trace("UserExit", "stop");
  if (writer_) writer_->stop();
  if (executor_) {
    executor_->join();
    executor_.reset();
  }
  writer_.reset();
}

void UserExit::inputMessageCallbackWrapper(void* context, BrokerMessage* message,
                                           BrokerMessage* localEnvironment,
                                           BrokerMessage* exceptionList,
                                           BrokerMessage* environment, int32_t inputState,
                                           BrokerNode* node) {
  guarded("UserExit::inputMessageCallbackWrapper", [&] {
    TraceScope trace("inputMessageCallbackWrapper");
    withInstance([&](UserExit& self) {
      self.inputMessageCallback(context, message, localEnvironment, exceptionList, environment,
                                inputState, node);
    });
  });
}

void UserExit::transactionEventCallbackWrapper(void* context, BrokerNode* inputNode,
                                               int32_t transactionEvent,
                                               int32_t transactionState) {
  guarded("UserExit::transactionEventCallbackWrapper", [&] {
    TraceScope trace("transactionEventCallbackWrapper");
    withInstance([&](UserExit& self) {
      self.transactionEventCallback(context, inputNode, transactionEvent, transactionState);
    });
  });
}

void UserExit::propagatedMessageCallbackWrapper(void* context, BrokerMessage* message,
                                                BrokerMessage* localEnvironment,
                                                BrokerMessage* exceptionList,
                                                BrokerMessage* environment,
                                                BrokerConnection* connection) {
  guarded("UserExit::propagatedMessageCallbackWrapper", [&] {
    TraceScope trace("propagatedMessageCallbackWrapper");
    withInstance([&](UserExit& self) {
      self.propagatedMessageCallback(context, message, localEnvironment, exceptionList,
                                     environment, connection);
    });
  });
}

void UserExit::nodeCompletionCallbackWrapper(void* context, BrokerMessage* message,
                                             BrokerMessage* localEnvironment,
                                             BrokerMessage* exceptionList,
                                             BrokerMessage* environment,
                                             BrokerConnection* connection,
                                             int32_t completionState) {
  guarded("UserExit::nodeCompletionCallbackWrapper", [&] {
    TraceScope trace("nodeCompletionCallbackWrapper");
    withInstance([&](UserExit& self) {
      self.nodeCompletionCallback(context, message, localEnvironment, exceptionList, environment,
                                  connection, completionState);
    });
  });
}

}  // namespace trelmon::domains::mb::userexit
