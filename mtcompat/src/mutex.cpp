// Mutexes: a spin lock guards owner, waiter queue and count; unlock hands the mutex
// to the first waiter (first come, first served) and wakes it through its event.
#include "internal.h"

namespace trelmon::mtcompat {

namespace {

constexpr uint16_t kMaxRecursion = 65535;

inline bool marked(const mtc_mutex_t* mutex) {
  return (__atomic_load_n(&mutex->type, __ATOMIC_RELAXED) & MTC_MUTEX_MARK_MASK) == MTC_MUTEX_MARK;
}

// Takes the mutex's spin lock, or answers false for a mutex that is not (or no
// longer) valid. The mark is checked before every try: destroy leaves the spin lock
// taken for good, and a caller must not spin on it forever.
inline bool acquire(mtc_mutex_t* mutex) {
  for (;;) {
    if (!marked(mutex)) return false;
    if (__atomic_exchange_n(&mutex->spin, 1, __ATOMIC_ACQUIRE) == 0) return true;
    platform::yield_thread();
  }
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

// The owner locks again; the spin lock is held and released here.
int relock(mtc_mutex_t* mutex, mtc_thread_record* self, bool trying) {
  int rc = 0;
  switch (mutex->type) {
    case MTC_MUTEX_RECURSIVE:
      if (mutex->count == kMaxRecursion) rc = MTC_EAGAIN;
      else ++mutex->count;
      break;
    case MTC_MUTEX_NORMAL:
      if (trying) {
        rc = MTC_EBUSY;
        break;
      }
      // A normal mutex relocked by its owner deadlocks, as the standard says.
      spin_unlock(&mutex->spin);
      for (;;) {
        platform::reset_event(self->wake);
        platform::wait_event(self->wake, platform::kWaitForever);
      }
    case MTC_MUTEX_STRICT:
      rc = MTC_EINVAL;
      break;
    default:
      rc = MTC_EDEADLK;
      break;
  }
  spin_unlock(&mutex->spin);
  return rc;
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
  if (mutex == nullptr || !acquire(mutex)) return MTC_EINVAL;
  if (owner_of(mutex) != nullptr) {
    spin_unlock(&mutex->spin);
    return MTC_EBUSY;
  }
  // The spin lock stays taken: a late caller sees the mark and gets EINVAL.
  __atomic_store_n(&mutex->type, static_cast<uint16_t>(MTC_MUTEX_DESTROYED), __ATOMIC_RELAXED);
  return 0;
}

int mutex_lock(mtc_mutex_t* mutex) {
  if (mutex == nullptr) return MTC_EINVAL;
  mtc_thread_record* self = self_record();
  if (self == nullptr) return MTC_ENOMEM;
  if (!acquire(mutex)) return MTC_EINVAL;
  mtc_thread_record* owner = owner_of(mutex);
  if (__builtin_expect(owner == nullptr, 1)) {
    set_owner(mutex, self);
    mutex->first_waiter = nullptr;
    mutex->count = 1;
    spin_unlock(&mutex->spin);
    return 0;
  }
  if (owner == self) return relock(mutex, self, false);
  mtc_wait_node node{self, nullptr};
  mtc_wait_node** tail = &mutex->first_waiter;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = &node;
  do {
    platform::reset_event(self->wake);
    spin_unlock(&mutex->spin);
    platform::wait_event(self->wake, platform::kWaitForever);
    spin_lock(&mutex->spin);
  } while (owner_of(mutex) != self);
  mutex->count = 1;
  spin_unlock(&mutex->spin);
  return 0;
}

int mutex_trylock(mtc_mutex_t* mutex) {
  if (mutex == nullptr) return MTC_EINVAL;
  mtc_thread_record* self = self_record();
  if (self == nullptr) return MTC_ENOMEM;
  if (!acquire(mutex)) return MTC_EINVAL;
  mtc_thread_record* owner = owner_of(mutex);
  if (owner == nullptr) {
    set_owner(mutex, self);
    mutex->first_waiter = nullptr;
    mutex->count = 1;
    spin_unlock(&mutex->spin);
    return 0;
  }
  if (owner == self) return relock(mutex, self, true);
  spin_unlock(&mutex->spin);
  return MTC_EBUSY;
}

int mutex_unlock(mtc_mutex_t* mutex) {
  if (mutex == nullptr) return MTC_EINVAL;
  mtc_thread_record* self = self_record();
  if (self == nullptr) return MTC_ENOMEM;
  if (!acquire(mutex)) return MTC_EINVAL;
  if (owner_of(mutex) != self) {
    spin_unlock(&mutex->spin);
    return MTC_EPERM;
  }
  if (--mutex->count > 0) {
    spin_unlock(&mutex->spin);
    return 0;
  }
  mtc_wait_node* next = mutex->first_waiter;
  platform::EventHandle wake = nullptr;
  if (next != nullptr) {
    mutex->first_waiter = next->next;
    set_owner(mutex, next->thread);
    wake = next->thread->wake;
  } else {
    set_owner(mutex, nullptr);
  }
  spin_unlock(&mutex->spin);
  // The waiter sleeps until this set: its node and record stay valid until then.
  if (wake != nullptr) platform::set_event(wake);
  return 0;
}

}  // namespace trelmon::mtcompat
