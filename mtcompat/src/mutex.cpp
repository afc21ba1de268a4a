// Mutexes: unlock hands the mutex to the first waiter (first come, first served)
// and wakes it through the waiter's own event.
#include "internal.h"

namespace trelmon::mtcompat {

namespace {

constexpr uint16_t kMaxRecursion = 65535;

// The mutex's lock word: bit 0 is its spin lock, which guards the waiter queue and
// hand-offs; bit 1 says the mutex is owned, bit 2 that threads are queued. Taking a
// free mutex and releasing one nobody waits for are then one compare-and-swap each. The owner field is written
// by the owner itself or, on a hand-off, under the spin lock; a thread reading it
// sees itself there exactly when it owns the mutex.
constexpr int32_t kSpin = 1;
constexpr int32_t kOwned = 2;
constexpr int32_t kQueued = 4;

inline bool marked(const mtc_mutex_t* mutex) {
  return (__atomic_load_n(&mutex->type, __ATOMIC_RELAXED) & MTC_MUTEX_MARK_MASK) == MTC_MUTEX_MARK;
}

// Takes the spin lock and returns the word as it was, or -1 for a mutex that is not
// (or no longer) valid. The mark is checked before every try: destroy leaves the
// spin lock taken for good, and a caller must not spin on it forever.
inline int32_t acquire(mtc_mutex_t* mutex) {
  for (;;) {
    if (!marked(mutex)) return -1;
    int32_t old = __atomic_fetch_or(&mutex->spin, kSpin, __ATOMIC_ACQUIRE);
    if ((old & kSpin) == 0) return old;
    platform::yield_thread();
  }
}
// Releases the spin lock, with the owned bit as given and the queued bit as the
// queue says. Only the holder of the spin lock changes the word meanwhile, so a
// store suffices.
inline void release(mtc_mutex_t* mutex, bool owned) {
  int32_t word = (owned ? kOwned : 0) | (mutex->first_waiter != nullptr ? kQueued : 0);
  __atomic_store_n(&mutex->spin, word, __ATOMIC_RELEASE);
}

inline bool try_take(mtc_mutex_t* mutex) {
  int32_t expected = 0;
  return __atomic_compare_exchange_n(&mutex->spin, &expected, kOwned, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

inline mtc_thread_record* owner_of(const mtc_mutex_t* mutex) {
  return __atomic_load_n(&mutex->owner, __ATOMIC_RELAXED);
}
inline void set_owner(mtc_mutex_t* mutex, mtc_thread_record* owner) {
  __atomic_store_n(&mutex->owner, owner, __ATOMIC_RELAXED);
}

bool valid_type(int type) {
  return type == MTC_MUTEX_ERRORCHECK || type == MTC_MUTEX_RECURSIVE || type == MTC_MUTEX_NORMAL ||
         type == MTC_MUTEX_STRICT;
}

// The owner locks again. Only the owner touches the count, so no lock is needed.
int relock(mtc_mutex_t* mutex, mtc_thread_record* self, bool trying) {
  switch (__atomic_load_n(&mutex->type, __ATOMIC_RELAXED)) {
    case MTC_MUTEX_RECURSIVE:
      if (mutex->count == kMaxRecursion) return MTC_EAGAIN;
      ++mutex->count;
      return 0;
    case MTC_MUTEX_NORMAL:
      if (trying) return MTC_EBUSY;
      // A normal mutex relocked by its owner deadlocks, as the standard says.
      for (;;) {
        platform::reset_event(self->wake);
        platform::wait_event(self->wake, platform::kWaitForever);
      }
    case MTC_MUTEX_STRICT:
      return MTC_EINVAL;
    default:
      return MTC_EDEADLK;
  }
}

}  // namespace

int mutexattr_init(mtc_mutexattr_t* attr) {
  if (attr == nullptr) return MTC_EINVAL;
  attr->type = MTC_MUTEX_DEFAULT;
  return 0;
}

int mutexattr_destroy(mtc_mutexattr_t* attr) {
  if (attr == nullptr || !valid_type(attr->type)) return MTC_EINVAL;
  attr->type = MTC_MUTEX_DESTROYED;
  return 0;
}

int mutexattr_settype(mtc_mutexattr_t* attr, int type) {
  if (attr == nullptr || !valid_type(attr->type) || !valid_type(type)) return MTC_EINVAL;
  attr->type = type;
  return 0;
}

int mutexattr_gettype(const mtc_mutexattr_t* attr, int* type) {
  if (attr == nullptr || type == nullptr || !valid_type(attr->type)) return MTC_EINVAL;
  *type = attr->type;
  return 0;
}

int mutex_init(mtc_mutex_t* mutex, const mtc_mutexattr_t* attr) {
  if (mutex == nullptr) return MTC_EINVAL;
  int type = MTC_MUTEX_DEFAULT;
  if (attr != nullptr) {
    if (!valid_type(attr->type)) return MTC_EINVAL;
    type = attr->type;
  }
  set_owner(mutex, nullptr);
  mutex->first_waiter = nullptr;
  mutex->count = 0;
  __atomic_store_n(&mutex->type, static_cast<uint16_t>(type), __ATOMIC_RELAXED);
  __atomic_store_n(&mutex->spin, 0, __ATOMIC_RELEASE);
  return 0;
}

int mutex_destroy(mtc_mutex_t* mutex) {
  if (mutex == nullptr) return MTC_EINVAL;
  int32_t word = acquire(mutex);
  if (word < 0) return MTC_EINVAL;
  if ((word & kOwned) != 0) {
    release(mutex, true);
    return MTC_EBUSY;
  }
  // The spin lock stays taken: a late caller sees the mark and gets EINVAL.
  __atomic_store_n(&mutex->type, static_cast<uint16_t>(MTC_MUTEX_DESTROYED), __ATOMIC_RELAXED);
  return 0;
}

int mutex_lock(mtc_mutex_t* mutex) {
  if (mutex == nullptr || !marked(mutex)) return MTC_EINVAL;
  mtc_thread_record* self = self_record();
  if (self == nullptr) return MTC_ENOMEM;
  if (__builtin_expect(try_take(mutex), 1)) {
    set_owner(mutex, self);
    mutex->count = 1;
    return 0;
  }
  if (owner_of(mutex) == self) return relock(mutex, self, false);
  int32_t word = acquire(mutex);
  if (word < 0) return MTC_EINVAL;
  if ((word & kOwned) == 0) {
    set_owner(mutex, self);
    mutex->count = 1;
    release(mutex, true);
    return 0;
  }
  // Owned by another thread: queue up; unlock hands the mutex over in arrival order.
  mtc_wait_node node{self, nullptr};
  mtc_wait_node** tail = &mutex->first_waiter;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = &node;
  platform::reset_event(self->wake);
  release(mutex, true);
  for (;;) {
    platform::wait_event(self->wake, platform::kWaitForever);
    // Only a hand-off sets the event, after naming this thread the owner: no need
    // to take the spin lock again to see it.
    if (owner_of(mutex) == self) break;
    acquire(mutex);  // owned meanwhile, so not destroyable
    bool mine = owner_of(mutex) == self;
    if (!mine) platform::reset_event(self->wake);
    release(mutex, true);
    if (mine) break;
  }
  mutex->count = 1;
  return 0;
}

int mutex_trylock(mtc_mutex_t* mutex) {
  if (mutex == nullptr || !marked(mutex)) return MTC_EINVAL;
  mtc_thread_record* self = self_record();
  if (self == nullptr) return MTC_ENOMEM;
  if (try_take(mutex)) {
    set_owner(mutex, self);
    mutex->count = 1;
    return 0;
  }
  if (owner_of(mutex) == self) return relock(mutex, self, true);
  // Busy, or merely its spin lock is held: look again under it.
  int32_t word = acquire(mutex);
  if (word < 0) return MTC_EINVAL;
  if ((word & kOwned) == 0) {
    set_owner(mutex, self);
    mutex->count = 1;
    release(mutex, true);
    return 0;
  }
  release(mutex, true);
  return MTC_EBUSY;
}

int mutex_unlock(mtc_mutex_t* mutex) {
  if (mutex == nullptr || !marked(mutex)) return MTC_EINVAL;
  mtc_thread_record* self = self_record();
  if (self == nullptr) return MTC_ENOMEM;
  if (owner_of(mutex) != self) return MTC_EPERM;
  if (mutex->count > 1) {
    --mutex->count;
    return 0;
  }
  set_owner(mutex, nullptr);
  int32_t expected = kOwned;
  if (__builtin_expect(__atomic_compare_exchange_n(&mutex->spin, &expected, 0, false, __ATOMIC_RELEASE,
                                                   __ATOMIC_RELAXED),
                       1)) {
    return 0;
  }
  // Threads are queued, or someone holds the spin lock: hand over under it.
  acquire(mutex);
  mtc_wait_node* next = mutex->first_waiter;
  if (next == nullptr) {
    release(mutex, false);
    return 0;
  }
  mutex->first_waiter = next->next;
  set_owner(mutex, next->thread);
  platform::EventHandle wake = next->thread->wake;
  release(mutex, true);
  // The waiter sleeps until this set: its node and record stay valid until then.
  platform::set_event(wake);
  return 0;
}

}  // namespace trelmon::mtcompat
