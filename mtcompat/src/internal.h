/* Shared vocabulary of the thread library: records, spin locks, internal entry points.
 * Never include <pthread.h> (or a C++ header that pulls it in) next to this header:
 * the library defines the C library's thread names. */
#pragma once
#include "mtcompat/mtcompat.h"
#include "platform/threads.h"

#define MTC_HIDDEN __attribute__((visibility("hidden")))

/* One per thread that used the library: created threads, and adopted ones. */
struct mtc_thread_record {
  trelmon::platform::ThreadHandle handle; /* null for adopted threads */
  trelmon::platform::EventHandle wake;    /* manual-reset; mutex hand-off */
  uint32_t id;
  void* argument;
  mtc_start_routine start;
  int32_t flags;        /* MTC_THREAD_* bits, under spin */
  int32_t cancel_type;  /* MTC_CANCEL_DEFERRED or MTC_CANCEL_ASYNCHRONOUS */
  int32_t cancel_state; /* MTC_CANCEL_ENABLE or MTC_CANCEL_DISABLE */
  mtc_cond_t* waiting_on; /* condition variable of the current wait, under spin */
  int32_t wait_flags;     /* MTC_WAIT_BLOCKED while inside the event wait, under spin */
  volatile int32_t spin;
  mtc_thread_record* next; /* registry of live records, under the registry lock */
  mtc_thread_record* prev;
};

#define MTC_THREAD_DETACHED 1
#define MTC_THREAD_CANCEL_REQUESTED 2
#define MTC_THREAD_ENDED 4  /* its thread-end path ran */
#define MTC_THREAD_JOINING 8
#define MTC_WAIT_BLOCKED 1

struct mtc_key_record {
  trelmon::platform::TlsIndex index;
  mtc_key_destructor destructor;
  mtc_key_record* next; /* global list, newest first, under the key lock */
  mtc_key_record* prev;
  int32_t in_use;
};

namespace trelmon::mtcompat {

/* Spin locks: exchange 1 in, yield until the old value was 0; release stores 0. */
static inline void spin_lock(volatile int32_t* word) {
  while (__atomic_exchange_n(word, 1, __ATOMIC_ACQUIRE) != 0) platform::yield_thread();
}
static inline void spin_unlock(volatile int32_t* word) { __atomic_store_n(word, 0, __ATOMIC_RELEASE); }

/* The calling thread's record, cached per thread; made (adopted) on first use. Null
 * when memory runs out. */
extern __thread mtc_thread_record* current_self __attribute__((tls_model("initial-exec")));
MTC_HIDDEN mtc_thread_record* adopt_current_thread();
static inline mtc_thread_record* self_record() {
  mtc_thread_record* self = current_self;
  return __builtin_expect(self != nullptr, 1) ? self : adopt_current_thread();
}

/* Registry of live records: a handle is checked against it before it is used. */
MTC_HIDDEN bool lock_if_registered(mtc_thread_record* thread); /* takes its spin lock */
MTC_HIDDEN void free_record(mtc_thread_record* thread);

/* Ends the calling thread after a cancel was honoured. */
[[noreturn]] MTC_HIDDEN void honour_cancel();
MTC_HIDDEN bool cancel_pending(mtc_thread_record* self); /* under self's spin lock */
MTC_HIDDEN void run_key_destructors();
MTC_HIDDEN void cond_forget_waiter(mtc_cond_t* cond); /* cond spin lock held */

MTC_HIDDEN int attr_init(mtc_attr_t* attr);
MTC_HIDDEN int attr_destroy(mtc_attr_t* attr);
MTC_HIDDEN int attr_setstacksize(mtc_attr_t* attr, size_t size);
MTC_HIDDEN int attr_setscope(mtc_attr_t* attr, int scope);
MTC_HIDDEN int attr_setdetachstate(mtc_attr_t* attr, int state);
MTC_HIDDEN int thread_create(mtc_thread_t* thread, const mtc_attr_t* attr, mtc_start_routine start,
                             void* argument);
MTC_HIDDEN int thread_join(mtc_thread_t thread, void** result);
MTC_HIDDEN int thread_detach(mtc_thread_t thread);
MTC_HIDDEN mtc_thread_t thread_self();
[[noreturn]] MTC_HIDDEN void thread_exit(void* value);
MTC_HIDDEN int thread_cancel(mtc_thread_t thread);
MTC_HIDDEN void thread_testcancel();
MTC_HIDDEN int thread_setcancelstate(int state, int* old_state);
MTC_HIDDEN int thread_setcanceltype(int type, int* old_type);
MTC_HIDDEN int thread_yield();
MTC_HIDDEN int mutexattr_init(mtc_mutexattr_t* attr);
MTC_HIDDEN int mutexattr_destroy(mtc_mutexattr_t* attr);
MTC_HIDDEN int mutexattr_settype(mtc_mutexattr_t* attr, int type);
MTC_HIDDEN int mutexattr_gettype(const mtc_mutexattr_t* attr, int* type);
MTC_HIDDEN int mutex_init(mtc_mutex_t* mutex, const mtc_mutexattr_t* attr);
MTC_HIDDEN int mutex_destroy(mtc_mutex_t* mutex);
MTC_HIDDEN int mutex_lock(mtc_mutex_t* mutex);
MTC_HIDDEN int mutex_trylock(mtc_mutex_t* mutex);
MTC_HIDDEN int mutex_unlock(mtc_mutex_t* mutex);
MTC_HIDDEN int cond_init(mtc_cond_t* cond, const mtc_condattr_t* attr);
MTC_HIDDEN int cond_destroy(mtc_cond_t* cond);
MTC_HIDDEN int cond_signal(mtc_cond_t* cond);
MTC_HIDDEN int cond_broadcast(mtc_cond_t* cond);
MTC_HIDDEN int cond_timedwait(mtc_cond_t* cond, mtc_mutex_t* mutex, const struct timespec* deadline);
MTC_HIDDEN int key_create(mtc_key_t* key, mtc_key_destructor destructor);
MTC_HIDDEN int key_delete(mtc_key_t key);
MTC_HIDDEN int setspecific(mtc_key_t key, const void* value);
MTC_HIDDEN void* getspecific(mtc_key_t key);
MTC_HIDDEN int getcurrenttime(struct timespec* now);

inline int thread_equal(mtc_thread_t a, mtc_thread_t b) { return a == b; }
inline int cond_wait(mtc_cond_t* cond, mtc_mutex_t* mutex) { return cond_timedwait(cond, mutex, nullptr); }

}  // namespace trelmon::mtcompat
