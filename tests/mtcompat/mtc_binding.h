// Binds libmtcompat.so by name from a local-scope load, as the plug-in does.
#pragma once
#include <dlfcn.h>

#include <string>

#include "mtcompat/mtcompat.h"

namespace trelmon::testing {

struct Mtc {
#define MTC_FUNCTIONS(X)                                                                        \
  X(pthread_attr_init) X(pthread_attr_destroy) X(pthread_attr_setstacksize)                     \
  X(pthread_attr_setscope) X(pthread_attr_setdetachstate) X(pthread_create) X(pthread_join)     \
  X(pthread_detach) X(pthread_self) X(pthread_equal) X(pthread_exit) X(pthread_cancel)          \
  X(pthread_testcancel) X(pthread_setcancelstate) X(pthread_setcanceltype) X(sched_yield)       \
  X(pthread_mutexattr_init) X(pthread_mutexattr_destroy) X(pthread_mutexattr_settype)           \
  X(pthread_mutexattr_gettype) X(pthread_mutex_init) X(pthread_mutex_destroy)                   \
  X(pthread_mutex_lock) X(pthread_mutex_trylock) X(pthread_mutex_unlock) X(pthread_cond_init)   \
  X(pthread_cond_destroy) X(pthread_cond_signal) X(pthread_cond_broadcast) X(pthread_cond_wait) \
  X(pthread_cond_timedwait) X(pthread_key_create) X(pthread_key_delete) X(pthread_setspecific)  \
  X(pthread_getspecific) X(pthread_getcurrenttime_np)
#define MTC_MEMBER(name) mtc_##name##_fn name = nullptr;
  MTC_FUNCTIONS(MTC_MEMBER)
#undef MTC_MEMBER
  void* library = nullptr;
  int bound = 0;  // how many of the 36 names resolved

  // Loads the library once per process and keeps it, as the plug-in's binding does.
  static const Mtc& get(const std::string& path) {
    static const Mtc instance = load(path);
    return instance;
  }

 private:
  static Mtc load(const std::string& path) {
    Mtc m;
    m.library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m.library == nullptr) return m;
#define MTC_BIND(name)                                                          \
  m.name = reinterpret_cast<mtc_##name##_fn>(::dlsym(m.library, #name));        \
  if (m.name != nullptr) ++m.bound;
    MTC_FUNCTIONS(MTC_BIND)
#undef MTC_BIND
    return m;
  }
};

}  // namespace trelmon::testing
