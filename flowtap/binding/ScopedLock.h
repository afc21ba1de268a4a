// Lock guard over a thread-library mutex. When the thread library is not bound,
// locking silently does nothing (see ThreadLibrary::isBound()).
#pragma once
#include "mtcompat/mtcompat.h"

namespace trelmon::domains::mb::userexit {

// Holds the mutex exactly when its own lock call succeeded: a refused lock (a
// relock of an error-checking mutex answers EDEADLK) leaves the guard unlocked, so
// it never releases a lock that someone else holds. Never throws.
class ScopedLock {
 public:
  explicit ScopedLock(mtc_mutex_t* mutex);
  ~ScopedLock();
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  void lock();
  void unlock();
  // Result of the last lock or unlock call (unchanged while the library is unbound).
  int lastResult() const { return result_; }
  // True while this guard holds the mutex.
  bool locked() const { return locked_; }

 private:
  mtc_mutex_t* mutex_;
  bool locked_ = false;
  int result_ = 0;
};

}  // namespace trelmon::domains::mb::userexit
