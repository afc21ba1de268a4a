// The flow context of the calling thread: flow name, FlowID, flow counter and the
// two flags, each in its own thread-specific key. An instance exists only while the
// thread library is bound (UserExit::create() checks it), so its functions are
// called directly.
#include <cstdlib>
#include <cstring>

#include "binding/ThreadLibrary.h"
#include "broker/BrokerInfo.h"
#include "exit/FlowIdentifier.h"
#include "exit/UserExit.h"
#include "platform/host.h"
#include "support/HostUtilities.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

// A fresh shared copy of text.
SharedString copyOf(const char* text) {
  const size_t length = std::strlen(text);
  SharedString copy = makeSharedText(length + 1);
  std::memcpy(copy.get(), text, length + 1);
  return copy;
}

// A shared copy of stored: the last one again while it still matches. Handed out
// by reference (valid until the thread's next call for the same value), so a
// callback's reads cost no count on the shared copy.
const SharedString& sharedCopyOf(SharedString& last, const char* stored) {
  if (!last || std::strcmp(last.get(), stored) != 0) last = copyOf(stored);
  return last;
}

const SharedString kNone;  // the empty answer of the functions that answer by reference

// A heap copy (malloc, as the keys' destructor is free), or null.
char* heapCopy(const char* text, size_t length) {
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

// Removes the thread's value of key; what was stored is freed.
// what names the value in the messages ("FlowName", "FlowID").
void removeValue(mtc_key_t key, const char* label, const char* what) {
  void* value = ThreadLibrary::pthread_getspecific(key);
  if (ThreadLibrary::pthread_setspecific(key, nullptr) != 0) {
    Logger::warn(label, "Failed to remove %s from TLS", what);
  } else {
    Logger::debug(label, "%s=%s removed", what, static_cast<const char*>(value));
  }
  std::free(value);
}

// A flag is a byte of the thread's own, kept in its key once made: set and cleared
// in place, it costs no allocation at each node a message passes. The key's
// destructor (free) reclaims the byte when the thread ends.
void setFlag(mtc_key_t key, bool value) {
  auto* flag = static_cast<char*>(ThreadLibrary::pthread_getspecific(key));
  if (flag == nullptr) {
    if (!value) return;
    flag = static_cast<char*>(std::malloc(1));
    if (flag == nullptr) return;
    if (ThreadLibrary::pthread_setspecific(key, flag) != 0) {
      std::free(flag);
      return;
    }
  }
  *flag = value ? 1 : 0;
}

bool flagSet(mtc_key_t key) {
  const auto* flag = static_cast<const char*>(ThreadLibrary::pthread_getspecific(key));
  return flag != nullptr && *flag != 0;
}

}  // namespace

SharedString UserExit::createFlowName(BrokerNode* node) {
  static const char* const kLabel = "UserExit::createFlowName";
  TraceScope trace("UserExit", "createFlowName");
  if (node == nullptr) {
    Logger::error(kLabel, "Parameter 'node' is undefined");
    return SharedString();
  }
  if (keys_.flowName == nullptr) {
    Logger::error(kLabel, "TLS key for FlowName not initialized");
    return SharedString();
  }
  SharedString name = BrokerInfo::getMessageFlowName(node, &threadEventParts().flowNames);
  if (!name) {
    Logger::error(kLabel, "Failed to get FlowName");
    return SharedString();
  }
  void* old = ThreadLibrary::pthread_getspecific(keys_.flowName);
  if (old != nullptr) {
    Logger::warn(kLabel, "Old FlowName exists in TLS");
    ThreadLibrary::pthread_setspecific(keys_.flowName, nullptr);
    std::free(old);
  }
  char* stored = heapCopy(name.get(), std::strlen(name.get()));
  if (stored == nullptr || ThreadLibrary::pthread_setspecific(keys_.flowName, stored) != 0) {
    Logger::error(kLabel, "Failed to store FlowName in TLS");
    ThreadLibrary::pthread_setspecific(keys_.flowName, nullptr);
    std::free(stored);
  }
  Logger::debug(kLabel, "FlowName=%s", name.get());
  return name;
}

const SharedString& UserExit::getFlowName() {
  TraceScope trace("UserExit", "getFlowName");
  if (keys_.flowName == nullptr) {
    Logger::error("UserExit::getFlowName", "TLS key for FlowName not initialized");
    return kNone;
  }
  const char* stored = static_cast<const char*>(ThreadLibrary::pthread_getspecific(keys_.flowName));
  if (stored == nullptr) {
    Logger::warn("UserExit::getFowName", "FlowName not in TLS");
    return kNone;
  }
  Logger::debug("UserExit::getFlowName", "FlowName=%s", stored);
  return sharedCopyOf(threadEventParts().flowNameCopy, stored);
}

void UserExit::destroyFlowName() {
  static const char* const kLabel = "UserExit::destroyFlowName";
  TraceScope trace("UserExit", "destroyFlowName");
  if (keys_.flowName == nullptr) {
    Logger::error(kLabel, "TLS key for FlowName not initialized");
    return;
  }
  if (ThreadLibrary::pthread_getspecific(keys_.flowName) == nullptr) {
    Logger::warn(kLabel, "FlowName not in TLS");
    return;
  }
  removeValue(keys_.flowName, kLabel, "FlowName");
}

const SharedString& UserExit::createFlowIdentifier(const char* flowName) {
  static const char* const kLabel = "UserExit::createFlowIdentifier";
  TraceScope trace("UserExit", "createFlowIdentifier");
  if (flowName == nullptr) {
    Logger::warn(kLabel, "Parameter 'flowName' is undefined");
    return kNone;
  }
  if (keys_.flowId == nullptr) {
    Logger::error(kLabel, "TLS key for FlowID not initialized");
    return kNone;
  }
  // The thread's counter: 1 at its first FlowID, then onwards, wrapping to 0.
  uint32_t counter = 1;
  if (keys_.flowCounter != nullptr) {
    auto* stored = static_cast<uint32_t*>(ThreadLibrary::pthread_getspecific(keys_.flowCounter));
    if (stored != nullptr) {
      *stored = nextFlowCounter(*stored);
      counter = *stored;
    } else {
      stored = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t)));
      if (stored != nullptr) {
        *stored = counter;
        if (ThreadLibrary::pthread_setspecific(keys_.flowCounter, stored) != 0) std::free(stored);
      }
    }
  }

  char seed[kFlowSeedBytes];
  const FlowSeed parts = {hostName_.get(),
                          brokerName_.get(),
                          executionGroupName_.get(),
                          flowName,
                          static_cast<unsigned long>(processId_),
                          static_cast<unsigned long>(trelmon::platform::thread_id()),
                          static_cast<unsigned long>(currentTimeMillis()),
                          static_cast<unsigned long>(counter)};
  const size_t length = formatFlowSeed(parts, seed);
  char flowId[kFlowIdBytes];
  if (!digestFlowId(md5_, threadEventParts().md5, seed, length, flowId)) {
    Logger::warn(kLabel, "MD5 error");
    return kNone;
  }
  Logger::debug(kLabel, "FlowID=%s", flowId);

  void* old = ThreadLibrary::pthread_getspecific(keys_.flowId);
  if (old != nullptr) {
    Logger::warn(kLabel, "Old FlowID exits in TLS");
    ThreadLibrary::pthread_setspecific(keys_.flowId, nullptr);
    std::free(old);
  }
  char* stored = heapCopy(flowId, kFlowIdBytes - 1);
  if (stored == nullptr || ThreadLibrary::pthread_setspecific(keys_.flowId, stored) != 0) {
    Logger::error(kLabel, "Failed to store FlowID in TLS");
    std::free(stored);
    ThreadLibrary::pthread_setspecific(keys_.flowId, nullptr);
    return kNone;
  }
  // The copy getFlowIdentifier() hands out for this FlowID, made once.
  return sharedCopyOf(threadEventParts().flowIdCopy, flowId);
}

const SharedString& UserExit::getFlowIdentifier() {
  static const char* const kLabel = "UserExit::getFlowIdentifier";
  TraceScope trace("UserExit", "getFlowIdentifier");
  if (keys_.flowId == nullptr) {
    Logger::error(kLabel, "TLS for flow ID not initialized");
    return kNone;
  }
  const char* stored = static_cast<const char*>(ThreadLibrary::pthread_getspecific(keys_.flowId));
  if (stored == nullptr) {
    Logger::warn(kLabel, "FlowID not in TLS");
    return kNone;
  }
  Logger::debug(kLabel, "FlowID=%s", stored);
  return sharedCopyOf(threadEventParts().flowIdCopy, stored);
}

void UserExit::destroyFlowIdentifier() {
  static const char* const kLabel = "UserExit::destroyFlowIdentifier";
  TraceScope trace("UserExit", "destroyFlowIdentifier");
  if (keys_.flowId == nullptr) {
    Logger::error(kLabel, "TLS key for FlowID not initialized");
    return;
  }
  if (ThreadLibrary::pthread_getspecific(keys_.flowId) == nullptr) {
    Logger::warn(kLabel, "FlowID not in TLS");
    return;
  }
  removeValue(keys_.flowId, kLabel, "FlowID");
}

void UserExit::setPropagatedCallbackFlag(bool value) {
  TraceScope trace("UserExit", "setPropagatedCallbackFlag");
  if (keys_.propagatedCallback == nullptr) return;
  setFlag(keys_.propagatedCallback, value);
}

bool UserExit::lastCallbackWasAPropagatedCallback() {
  TraceScope trace("UserExit", "lastCallbackWasAPropagatedCallback");
  if (keys_.propagatedCallback == nullptr) return false;
  return flagSet(keys_.propagatedCallback);
}

void UserExit::setTTStartedFlag(bool value) {
  TraceScope trace("UserExit", "setTTStartedFlag");
  if (keys_.ttStarted == nullptr) return;
  setFlag(keys_.ttStarted, value);
}

bool UserExit::ttStartedEventSent() {
  TraceScope trace("UserExit", "ttStartedEventSent");
  if (keys_.ttStarted == nullptr) return false;
  return flagSet(keys_.ttStarted);
}

}  // namespace trelmon::domains::mb::userexit
