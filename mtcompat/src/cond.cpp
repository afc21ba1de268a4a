// Condition variables: a manual-reset event, a count of waiters and of releases
// granted by signal and broadcast but not yet taken by a waiter.
#include <time.h>

#include "internal.h"

namespace trelmon::mtcompat {

namespace {

inline bool marked(const mtc_cond_t* cond) {
  return __atomic_load_n(&cond->mark, __ATOMIC_ACQUIRE) == MTC_COND_MARK;
}

// Takes the spin lock of a valid variable; false for one that is not (or no longer).
inline bool acquire(mtc_cond_t* cond) {
  if (cond == nullptr || !marked(cond)) return false;
  spin_lock(&cond->spin);
  if (marked(cond)) return true;
  spin_unlock(&cond->spin);
  return false;
}

inline bool mutex_owned_by(const mtc_mutex_t* mutex, const mtc_thread_record* self) {
  return (__atomic_load_n(&mutex->type, __ATOMIC_RELAXED) & MTC_MUTEX_MARK_MASK) == MTC_MUTEX_MARK &&
         __atomic_load_n(&mutex->owner, __ATOMIC_RELAXED) == self;
}

// A deadline in nanoseconds since 1970; one beyond what 64 bits hold stops at the
// nearest end of the range.
int64_t deadline_nanoseconds(const timespec& deadline) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(deadline.tv_sec), int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(deadline.tv_nsec), &ns)) {
    return deadline.tv_sec < 0 ? INT64_MIN : INT64_MAX;
  }
  return ns;
}

// Milliseconds from now to the deadline, rounded up so that the wait never ends
// before it; 0 once it has passed. A wait longer than one event wait can express
// is made of several.
uint32_t milliseconds_until(int64_t deadline_ns) {
  timespec now{};
  getcurrenttime(&now);
  const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  if (deadline_ns <= now_ns) return 0;
  int64_t ms = (deadline_ns - now_ns + 999999) / 1000000;
  return ms >= platform::kWaitForever ? platform::kWaitForever - 1 : static_cast<uint32_t>(ms);
}

void set_blocked(mtc_thread_record* self, mtc_cond_t* cond, bool blocked) {
  spin_lock(&self->spin);
  self->waiting_on = cond;
  self->wait_flags = blocked ? MTC_WAIT_BLOCKED : 0;
  spin_unlock(&self->spin);
}

// Ends the caller's part in a wait. While its record names the variable, pthread_cancel
// and pthread_join leave a request to the wait; one seen here (or earlier) is honoured
// now, with the mutex released if the caller holds it. A thread that ends so keeps
// naming the variable: nobody else ends it while it may still hold the mutex.
void leave_wait(mtc_thread_record* self, mtc_mutex_t* mutex, bool cancelled) {
  spin_lock(&self->spin);
  cancelled = cancelled || cancel_pending(self);
  if (!cancelled) self->waiting_on = nullptr;
  self->wait_flags = 0;
  spin_unlock(&self->spin);
  if (cancelled) {
    if (mutex != nullptr && mutex_owned_by(mutex, self)) mutex_unlock(mutex);
    honour_cancel();
  }
}

}  // namespace

void cond_forget_waiter(mtc_cond_t* cond) {
  if (--cond->waiters == 0) {
    platform::reset_event(static_cast<platform::EventHandle>(cond->event));
    cond->mutex = nullptr;
    cond->pending = 0;
  }
}

int cond_init(mtc_cond_t* cond, const mtc_condattr_t*) {
  if (cond == nullptr) return MTC_EINVAL;
  platform::EventHandle event = platform::create_event(false);
  if (event == nullptr) return MTC_EAGAIN;
  cond->event = event;
  cond->pending = 0;
  cond->waiters = 0;
  cond->mutex = nullptr;
  __atomic_store_n(&cond->spin, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&cond->mark, MTC_COND_MARK, __ATOMIC_RELEASE);
  return 0;
}

int cond_destroy(mtc_cond_t* cond) {
  if (!acquire(cond)) return MTC_EINVAL;
  if (cond->waiters != 0) {
    spin_unlock(&cond->spin);
    return MTC_EBUSY;
  }
  __atomic_store_n(&cond->mark, -1, __ATOMIC_RELEASE);
  platform::close_event(static_cast<platform::EventHandle>(cond->event));
  cond->event = nullptr;
  spin_unlock(&cond->spin);
  return 0;
}

int cond_signal(mtc_cond_t* cond) {
  if (!acquire(cond)) return MTC_EINVAL;
  if (cond->waiters > 0) {
    ++cond->pending;
    platform::set_event(static_cast<platform::EventHandle>(cond->event));
  }
  spin_unlock(&cond->spin);
  return 0;
}

int cond_broadcast(mtc_cond_t* cond) {
  if (!acquire(cond)) return MTC_EINVAL;
  if (cond->waiters > 0) {
    cond->pending += cond->waiters;
    platform::set_event(static_cast<platform::EventHandle>(cond->event));
  }
  spin_unlock(&cond->spin);
  return 0;
}

int cond_timedwait(mtc_cond_t* cond, mtc_mutex_t* mutex, const struct timespec* deadline) {
  mtc_thread_record* self = self_record();
  if (self == nullptr) return MTC_ENOMEM;
  // The record names the variable from before the caller counts as its waiter until
  // after it no longer does, so that a cancel request never ends the thread in
  // between: the wait itself acts on it.
  spin_lock(&self->spin);
  bool cancelled = cancel_pending(self);
  self->waiting_on = cond;
  spin_unlock(&self->spin);
  if (cancelled) leave_wait(self, mutex, true);
  bool usable = mutex != nullptr && mutex_owned_by(mutex, self) && acquire(cond);
  if (usable && cond->mutex != nullptr && cond->mutex != mutex) {
    spin_unlock(&cond->spin);
    usable = false;
  }
  if (!usable) {
    leave_wait(self, mutex, false);
    return MTC_EINVAL;
  }
  cond->mutex = mutex;
  ++cond->waiters;
  auto event = static_cast<platform::EventHandle>(cond->event);
  spin_unlock(&cond->spin);

  const int64_t deadline_ns = deadline != nullptr ? deadline_nanoseconds(*deadline) : 0;
  int rc = 0;
  for (;;) {
    mutex_unlock(mutex);
    // Blocked only across the event wait: a cancel ends the thread there, where it
    // holds no lock. A request made earlier is seen here and honoured below.
    spin_lock(&self->spin);
    cancelled = cancel_pending(self);
    self->waiting_on = cond;
    self->wait_flags = cancelled ? 0 : MTC_WAIT_BLOCKED;
    spin_unlock(&self->spin);
    platform::WaitResult waited = platform::WaitResult::signaled;
    if (!cancelled) {
      waited = platform::wait_event(
          event, deadline != nullptr ? milliseconds_until(deadline_ns) : platform::kWaitForever);
    }
    set_blocked(self, cond, false);
    // A far deadline takes several event waits: only a passed one is a timeout.
    if (waited == platform::WaitResult::timed_out && milliseconds_until(deadline_ns) == 0) rc = MTC_ETIMEDOUT;
    mutex_lock(mutex);
    spin_lock(&self->spin);
    cancelled = cancelled || cancel_pending(self);
    spin_unlock(&self->spin);
    spin_lock(&cond->spin);
    if (cancelled) break;
    if (cond->pending > 0 && rc == 0) {
      if (--cond->pending == 0) platform::reset_event(event);
      break;
    }
    if (rc != 0) break;
    spin_unlock(&cond->spin);
  }
  cond_forget_waiter(cond);
  spin_unlock(&cond->spin);
  leave_wait(self, mutex, cancelled);
  return rc;
}

}  // namespace trelmon::mtcompat
