// Lock guard over a thread-library mutex.
#include "binding/ScopedLock.h"

#include "binding/ThreadLibrary.h"

namespace trelmon::domains::mb::userexit {

ScopedLock::ScopedLock(mtc_mutex_t* mutex) : mutex_(mutex) { lock(); }

ScopedLock::~ScopedLock() { unlock(); }

// The functions are looked up rather than called through the throwing wrappers:
// an unbound library must cost nothing on this path.
void ScopedLock::lock() {
  if (locked_) return;  // already held by this guard
  auto function = reinterpret_cast<mtc_pthread_mutex_lock_fn>(
      ThreadLibrary::find(ThreadLibrary::Function::pthread_mutex_lock));
  if (function == nullptr) return;
  result_ = function(mutex_);
  locked_ = result_ == 0;
}

void ScopedLock::unlock() {
  if (!locked_) return;
  auto function = reinterpret_cast<mtc_pthread_mutex_unlock_fn>(
      ThreadLibrary::find(ThreadLibrary::Function::pthread_mutex_unlock));
  if (function == nullptr) return;
  locked_ = false;
  result_ = function(mutex_);
}

}  // namespace trelmon::domains::mb::userexit
