// Binds mtcompat's functions by name and wraps each in a call that throws when unbound.
#include "binding/ThreadLibrary.h"

#include <atomic>
#include <mutex>

#include "platform/dynload.h"
#include "platform/library_names.h"
#include "platform/paths.h"
#include "binding/Exception.h"

namespace trelmon::domains::mb::userexit {

namespace {

// One slot per bound function, in binding order. A slot is written once, under
// bindMutex, and then only read; atomics let callbacks read it without a lock.
enum Slot {
  kCreate, kJoin, kKeyCreate, kKeyDelete, kSetSpecific, kGetSpecific, kMutexInit,
  kMutexDestroy, kMutexLock, kMutexTrylock, kMutexUnlock, kCondInit, kCondDestroy,
  kCondBroadcast, kCondSignal, kCondWait, kCondTimedwait, kSlotCount
};

constexpr const char* kSlotNames[kSlotCount] = {
    "pthread_create",        "pthread_join",          "pthread_key_create",
    "pthread_key_delete",    "pthread_setspecific",   "pthread_getspecific",
    "pthread_mutex_init",    "pthread_mutex_destroy", "pthread_mutex_lock",
    "pthread_mutex_trylock", "pthread_mutex_unlock",  "pthread_cond_init",
    "pthread_cond_destroy",  "pthread_cond_broadcast", "pthread_cond_signal",
    "pthread_cond_wait",     "pthread_cond_timedwait"};

std::atomic<void*> slots[kSlotCount];
platform::LibraryHandle library = nullptr;
int loads = 0;
std::mutex bindMutex;  // serialises bind() calls; never taken on a call path

template <typename Function>
Function bound(Slot slot) {
  void* function = slots[slot].load(std::memory_order_acquire);
  if (function == nullptr) throw SymbolNotFoundException(kSlotNames[slot]);
  return reinterpret_cast<Function>(function);
}

}  // namespace

void ThreadLibrary::bind(const std::string& installDir) {
  std::lock_guard<std::mutex> guard(bindMutex);
  if (library == nullptr) {
    std::string path = installDir.empty()
                           ? std::string(platform::kThreadLibraryFile)
                           : platform::native_path(installDir + "/lib/" + platform::kThreadLibraryFile);
    library = platform::load_library(path);
    if (library == nullptr) return;  // no logger exists yet: nothing to report to
    ++loads;
  }
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (slots[slot].load(std::memory_order_relaxed) == nullptr) {
      slots[slot].store(platform::find_symbol(library, kSlotNames[slot]), std::memory_order_release);
    }
  }
}

int ThreadLibrary::loadCount() {
  std::lock_guard<std::mutex> guard(bindMutex);
  return loads;
}

int ThreadLibrary::pthread_create(mtc_thread_t* thread, const mtc_attr_t* attributes,
                                  mtc_start_routine start, void* argument) {
  return bound<mtc_pthread_create_fn>(kCreate)(thread, attributes, start, argument);
}
int ThreadLibrary::pthread_join(mtc_thread_t thread, void** result) {
  return bound<mtc_pthread_join_fn>(kJoin)(thread, result);
}
int ThreadLibrary::pthread_key_create(mtc_key_t* key, mtc_key_destructor destructor) {
  return bound<mtc_pthread_key_create_fn>(kKeyCreate)(key, destructor);
}
int ThreadLibrary::pthread_key_delete(mtc_key_t key) {
  return bound<mtc_pthread_key_delete_fn>(kKeyDelete)(key);
}
int ThreadLibrary::pthread_setspecific(mtc_key_t key, const void* value) {
  return bound<mtc_pthread_setspecific_fn>(kSetSpecific)(key, value);
}
void* ThreadLibrary::pthread_getspecific(mtc_key_t key) {
  return bound<mtc_pthread_getspecific_fn>(kGetSpecific)(key);
}
int ThreadLibrary::pthread_mutex_init(mtc_mutex_t* mutex, const mtc_mutexattr_t* attributes) {
  return bound<mtc_pthread_mutex_init_fn>(kMutexInit)(mutex, attributes);
}
int ThreadLibrary::pthread_mutex_destroy(mtc_mutex_t* mutex) {
  return bound<mtc_pthread_mutex_destroy_fn>(kMutexDestroy)(mutex);
}
int ThreadLibrary::pthread_mutex_lock(mtc_mutex_t* mutex) {
  return bound<mtc_pthread_mutex_lock_fn>(kMutexLock)(mutex);
}
int ThreadLibrary::pthread_mutex_trylock(mtc_mutex_t* mutex) {
  return bound<mtc_pthread_mutex_trylock_fn>(kMutexTrylock)(mutex);
}
int ThreadLibrary::pthread_mutex_unlock(mtc_mutex_t* mutex) {
  return bound<mtc_pthread_mutex_unlock_fn>(kMutexUnlock)(mutex);
}
int ThreadLibrary::pthread_cond_init(mtc_cond_t* cond, const mtc_condattr_t* attributes) {
  return bound<mtc_pthread_cond_init_fn>(kCondInit)(cond, attributes);
}
int ThreadLibrary::pthread_cond_destroy(mtc_cond_t* cond) {
  return bound<mtc_pthread_cond_destroy_fn>(kCondDestroy)(cond);
}
int ThreadLibrary::pthread_cond_broadcast(mtc_cond_t* cond) {
  return bound<mtc_pthread_cond_broadcast_fn>(kCondBroadcast)(cond);
}
int ThreadLibrary::pthread_cond_signal(mtc_cond_t* cond) {
  return bound<mtc_pthread_cond_signal_fn>(kCondSignal)(cond);
}
int ThreadLibrary::pthread_cond_wait(mtc_cond_t* cond, mtc_mutex_t* mutex) {
  return bound<mtc_pthread_cond_wait_fn>(kCondWait)(cond, mutex);
}
int ThreadLibrary::pthread_cond_timedwait(mtc_cond_t* cond, mtc_mutex_t* mutex,
                                          const struct timespec* deadline) {
  return bound<mtc_pthread_cond_timedwait_fn>(kCondTimedwait)(cond, mutex, deadline);
}

}  // namespace trelmon::domains::mb::userexit
