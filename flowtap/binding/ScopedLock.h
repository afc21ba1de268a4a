// Lock guard over a thread-library mutex. When the thread library is not bound,
// locking silently does nothing.
#pragma once
#include "mtcompat/mtcompat.h"

namespace trelmon::domains::mb::userexit {

class ScopedLock {
 public:
  explicit ScopedLock(mtc_mutex_t* mutex);
  ~ScopedLock();
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  void lock();
  void unlock();
  // Result of the last lock or unlock call (kept, not acted on).
  int lastResult() const { return result_; }

 private:
  mtc_mutex_t* mutex_;
  bool locked_ = false;
  int result_ = 0;
};

}  // namespace trelmon::domains::mb::userexit
