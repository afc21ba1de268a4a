// Run-time binding of the thread library (mtcompat) and its throwing call wrappers.
#pragma once
#include <string>

#include "mtcompat/mtcompat.h"

namespace trelmon::domains::mb::userexit {

// Process-wide binding. bind() loads "<installDir>/lib/libmtcompat.so" once and looks
// up every function still unbound; the binding lasts for the life of the process.
// Each wrapper calls the bound function with its arguments unchanged, or throws
// SymbolNotFoundException with the function's name when it is not bound.
class ThreadLibrary {
 public:
  static void bind(const std::string& installDir);

  static int pthread_create(mtc_thread_t* thread, const mtc_attr_t* attributes,
                            mtc_start_routine start, void* argument);
  static int pthread_join(mtc_thread_t thread, void** result);
  static int pthread_key_create(mtc_key_t* key, mtc_key_destructor destructor);
  static int pthread_key_delete(mtc_key_t key);
  static int pthread_setspecific(mtc_key_t key, const void* value);
  static void* pthread_getspecific(mtc_key_t key);
  static int pthread_mutex_init(mtc_mutex_t* mutex, const mtc_mutexattr_t* attributes);
  static int pthread_mutex_destroy(mtc_mutex_t* mutex);
  static int pthread_mutex_lock(mtc_mutex_t* mutex);
  static int pthread_mutex_trylock(mtc_mutex_t* mutex);
  static int pthread_mutex_unlock(mtc_mutex_t* mutex);
  static int pthread_cond_init(mtc_cond_t* cond, const mtc_condattr_t* attributes);
  static int pthread_cond_destroy(mtc_cond_t* cond);
  static int pthread_cond_broadcast(mtc_cond_t* cond);
  static int pthread_cond_signal(mtc_cond_t* cond);
  static int pthread_cond_wait(mtc_cond_t* cond, mtc_mutex_t* mutex);
  static int pthread_cond_timedwait(mtc_cond_t* cond, mtc_mutex_t* mutex,
                                    const struct timespec* deadline);

  // How many times bind() loaded the library in this process (diagnostics, tests).
  static int loadCount();
};

}  // namespace trelmon::domains::mb::userexit
