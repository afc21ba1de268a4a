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
#include "binding/ScopedLock.h"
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

// Process-wide state. Lock order: the entry points' initialisation mutex, then
// instanceMutex; Logger's and ConfigManager's mutexes are taken inside both.
//
// instanceMutex guards instance and shuttingDown. It starts statically initialised
// and, once create() has initialised it, stays for the life of the process: a
// callback may be on its way into getInstance() on another thread at any moment,
// so the mutex is never destroyed or initialised again under it.
mtc_mutex_t instanceMutex = MTC_MUTEX_INITIALIZER;
bool instanceMutexInitialised = false;  // written by create() under the entry points' mutex
boost::shared_ptr<UserExit> instance;
bool shuttingDown = false;
// The running instance for the callbacks' fast path: a copy of instance, set while
// the system runs and emptied by destroy() first. Read and written only with
// boost::atomic_load/atomic_store, so a callback takes no mutex on its way in;
// destroy() waits for the copies that callbacks still hold.
boost::shared_ptr<UserExit> published;
// The keys of the flow context, made by the first create() and kept while the
// library is loaded: a thread keeps its counter and its values across a stop and a
// new start, and the key destructor (free) reclaims them when the thread ends. Keys
// deleted at every stop would leave each live thread's values behind, and a callback
// still draining could use a key that a new start has just handed out again.
FlowKeys processKeys;
bool keysCreated = false;  // written by create() under the entry points' mutex
// The keys the next instance is built with; read by its constructor in
// getInstance() under instanceMutex.
FlowKeys stagedKeys;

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

// Callbacks reach the running instance through `running` without touching its
// reference count, which every broker thread would otherwise write on every
// callback. They are counted on the way through instead, in stripes of a cache
// line each so that threads do not contend: destroy() empties `running`, then waits
// until no stripe counts a callback.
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

// Runs call with the running instance, or with the one getInstance() gives (which
// throws while the system is shut down). The counting and the read of `running`
// are sequentially consistent, and so are destroy()'s store and reads: a callback
// that saw the instance is counted before destroy() looks.
template <typename Call>
void withInstance(Call call) {
  CallbackStripe& stripe = stripeOfThread();
  stripe.inside.fetch_add(1, std::memory_order_seq_cst);
  UserExit* exit = running.load(std::memory_order_seq_cst);
  if (exit == nullptr) {
    stripe.inside.fetch_sub(1, std::memory_order_release);
    boost::shared_ptr<UserExit> self = UserExit::getInstance();
    call(*self);
    return;
  }
  struct Leave {
    CallbackStripe& stripe;
    ~Leave() { stripe.inside.fetch_sub(1, std::memory_order_release); }
  } leave{stripe};
  call(*exit);
}

void pause(int round) {
  if (round < 100) {
    sched_yield();
  } else {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

// Waits until no callback is on its way through `running`.
void waitForStripes() {
  for (int round = 0;; ++round) {
    long inside = 0;
    for (const CallbackStripe& stripe : callbackStripes) {
      inside += stripe.inside.load(std::memory_order_seq_cst);
    }
    if (inside == 0) return;
    pause(round);
  }
}

// Waits until every callback that still holds a copy of exit has returned.
void waitForCallbacks(const boost::shared_ptr<UserExit>& exit) {
  for (int round = 0; exit.use_count() > 1; ++round) pause(round);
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
  if (!instanceMutexInitialised) {
    try {
      ThreadLibrary::pthread_mutex_init(&instanceMutex, nullptr);
    } catch (const SymbolNotFoundException&) {
      return;
    }
    instanceMutexInitialised = true;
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

  if (!keysCreated) {
    try {
      createKey(&processKeys.flowId);
      createKey(&processKeys.flowCounter);
      createKey(&processKeys.flowName);
      createKey(&processKeys.propagatedCallback);
      createKey(&processKeys.ttStarted);
      keysCreated = true;
    } catch (const SymbolNotFoundException&) {
      // The keys not made stay null; a later start tries those again.
    }
  }
  const FlowKeys keys = processKeys;

  try {
    boost::shared_ptr<UserExit> self;
    {
      // The flag is cleared only now, once the libraries and keys are in place,
      // so that a callback of an earlier registration never builds the instance
      // from a half-started system.
      ScopedLock lock(&instanceMutex);
      stagedKeys = keys;
      shuttingDown = false;
    }
    self = getInstance();
    self->registerCallbacks();
  } catch (const UserExitShuttingDownException& e) {
    Logger::error("UserExit::create", "%s", e.getMessage());
  }
}

void UserExit::destroy() {
  boost::shared_ptr<UserExit> last;
  {
    TraceScope trace("UserExit", "destroy");
    ScopedLock lock(&instanceMutex);
    running.store(nullptr, std::memory_order_seq_cst);
    boost::atomic_store(&published, boost::shared_ptr<UserExit>());
    last.swap(instance);
    stagedKeys = FlowKeys();
    shuttingDown = true;
  }
  // No new callback gets the instance now. Those still running hold it, its writer
  // and through them the tracking library: the writer stops and the libraries go
  // only once the last of them has returned.
  waitForStripes();
  if (last) {
    waitForCallbacks(last);
    last->stop();
    last.reset();
  }
  // Every event went with the instance: the slabs kept for reuse go back to the heap.
  keepSpareSlabs(false);
  releaseSpareSlabs();
  CommonSharedLib::unload();
  EvsinkLib::unload();
  Logger::info("", "Logger ended");
  Logger::shutdown();
}

boost::shared_ptr<UserExit> UserExit::getInstance() {
  TraceScope trace("UserExit", "getInstance");
  boost::shared_ptr<UserExit> current = boost::atomic_load(&published);
  if (current) return current;
  ScopedLock lock(&instanceMutex);
  if (lock.lastResult() != 0 || shuttingDown) throw UserExitShuttingDownException();
  if (!instance) instance.reset(new UserExit(stagedKeys));
  boost::atomic_store(&published, instance);
  running.store(instance.get(), std::memory_order_seq_cst);
  return instance;
}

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
      {'X', 'V', 'F', 'T'},
      1,
      &UserExit::inputMessageCallbackWrapper,
      &UserExit::transactionEventCallbackWrapper,
      &UserExit::propagatedMessageCallbackWrapper,
      &UserExit::nodeCompletionCallbackWrapper};
  int rc = 0;
  cciRegisterUserExit(&rc, name.get(), nullptr, &table);
  switch (rc) {
    case 0:
      Logger::info(kLabel, "QAVO user exit registered");
      break;
    case 44:
      Logger::warn(kLabel, "Duplicate QAVO user exit registration");
      break;
    case 43:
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
    try {
      executor_->join();
    } catch (const SymbolNotFoundException& e) {
      Logger::error("UserExit::stop", "%s", e.getMessage());
    }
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
