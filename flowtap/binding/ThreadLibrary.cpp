// Binds mtcompat's functions by name and wraps each in a call that throws when unbound.
#include "binding/ThreadLibrary.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstring>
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

// The functions the plug-in calls: the binding is complete when these are bound. A
// function added to the plug-in's calls belongs here.
constexpr ThreadLibrary::Function kCalled[] = {
    ThreadLibrary::Function::pthread_create,         ThreadLibrary::Function::pthread_join,
    ThreadLibrary::Function::pthread_mutex_init,     ThreadLibrary::Function::pthread_mutex_destroy,
    ThreadLibrary::Function::pthread_mutex_lock,     ThreadLibrary::Function::pthread_mutex_unlock,
    ThreadLibrary::Function::pthread_cond_init,      ThreadLibrary::Function::pthread_cond_destroy,
    ThreadLibrary::Function::pthread_cond_signal,    ThreadLibrary::Function::pthread_cond_wait,
    ThreadLibrary::Function::pthread_key_create,     ThreadLibrary::Function::pthread_getspecific,
    ThreadLibrary::Function::pthread_setspecific,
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

// The library's own export of name, or null. A lookup by handle also searches the
// libraries the library depends on, and the C library exports the same names with
// other types: a function the thread library lacks must stay unbound, not bind
// the C library's.
void* ownSymbol(platform::LibraryHandle handle, const char* name) {
  void* address = platform::find_symbol(handle, name);
  if (address == nullptr) return nullptr;
  Dl_info found {};
  struct link_map* map = nullptr;
  if (::dladdr(address, &found) == 0 || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
      found.dli_fname == nullptr || map->l_name == nullptr || std::strcmp(found.dli_fname, map->l_name) != 0) {
    return nullptr;
  }
  return address;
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
      slots[slot].store(ownSymbol(library, kNames[slot]), std::memory_order_release);
    }
  }
}

bool ThreadLibrary::isBound() { return firstMissing() == nullptr; }

bool ThreadLibrary::isLoaded() {
  std::lock_guard<std::mutex> guard(bindMutex);
  return library != nullptr;
}

const char* ThreadLibrary::firstMissing() {
  for (Function function : kCalled) {
    if (slots[static_cast<int>(function)].load(std::memory_order_acquire) == nullptr) {
      return kNames[static_cast<int>(function)];
    }
  }
  return nullptr;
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
