// Binds mtcompat's functions by name and wraps each in a call that throws when unbound.
#include "binding/ThreadLibrary.h"

#include <atomic>
#include <mutex>

#include "binding/Exception.h"
#include "platform/dynload.h"
#include "platform/library_names.h"
#include "platform/paths.h"

namespace trelmon::domains::mb::userexit {

namespace {

constexpr int kCount = static_cast<int>(ThreadLibrary::Function::count);

constexpr const char* kNames[kCount] = {
#define FLOWTAP_THREAD_NAME(name, result, parameters, arguments, internal) #name,
    MTC_FUNCTIONS(FLOWTAP_THREAD_NAME)
#undef FLOWTAP_THREAD_NAME
};

// One slot per function. A slot is written once, under bindMutex, and then only
// read; atomics let callbacks read it without a lock.
std::atomic<void*> slots[kCount];
platform::LibraryHandle library = nullptr;
int loads = 0;
std::mutex bindMutex;  // serialises bind() calls; never taken on a call path

template <typename Function>
Function bound(ThreadLibrary::Function function) {
  void* address = slots[static_cast<int>(function)].load(std::memory_order_acquire);
  if (address == nullptr) throw SymbolNotFoundException(kNames[static_cast<int>(function)]);
  return reinterpret_cast<Function>(address);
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
  for (int slot = 0; slot < kCount; ++slot) {
    if (slots[slot].load(std::memory_order_relaxed) == nullptr) {
      slots[slot].store(platform::find_symbol(library, kNames[slot]), std::memory_order_release);
    }
  }
}

bool ThreadLibrary::isBound() {
  for (const std::atomic<void*>& slot : slots) {
    if (slot.load(std::memory_order_acquire) == nullptr) return false;
  }
  return true;
}

int ThreadLibrary::loadCount() {
  std::lock_guard<std::mutex> guard(bindMutex);
  return loads;
}

void* ThreadLibrary::find(Function function) {
  int slot = static_cast<int>(function);
  return slot >= 0 && slot < kCount ? slots[slot].load(std::memory_order_acquire) : nullptr;
}

#define FLOWTAP_THREAD_WRAPPER(name, result, parameters, arguments, internal) \
  result ThreadLibrary::name parameters {                                    \
    return bound<mtc_##name##_fn>(Function::name) arguments;                 \
  }
MTC_FUNCTIONS(FLOWTAP_THREAD_WRAPPER)
#undef FLOWTAP_THREAD_WRAPPER

}  // namespace trelmon::domains::mb::userexit
