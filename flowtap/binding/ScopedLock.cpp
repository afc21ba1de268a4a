// Lock guard over a thread-library mutex.
#include "binding/ScopedLock.h"

#include "binding/ThreadLibrary.h"
#include "binding/Exception.h"

namespace trelmon::domains::mb::userexit {

ScopedLock::ScopedLock(mtc_mutex_t* mutex) : mutex_(mutex) { lock(); }

ScopedLock::~ScopedLock() { unlock(); }

void ScopedLock::lock() {
  locked_ = true;
  try {
    result_ = ThreadLibrary::pthread_mutex_lock(mutex_);
  } catch (const SymbolNotFoundException&) {
    // Thread library not bound: locking does nothing.
  }
}

void ScopedLock::unlock() {
  if (!locked_) return;
  locked_ = false;
  try {
    result_ = ThreadLibrary::pthread_mutex_unlock(mutex_);
  } catch (const SymbolNotFoundException&) {
  }
}

}  // namespace trelmon::domains::mb::userexit
