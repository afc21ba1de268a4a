/* Types and call shapes of the mtcompat thread library.
 *
 * The library exports the POSIX thread function names (pthread_create, ...). On
 * this platform the C library owns those names with its own types, so this header
 * never declares them: it gives the types their own names (mtc_*) and describes
 * each export as a function-pointer type, to be bound at run time by name from a
 * library loaded with local scope. Never include <pthread.h> next to this header in
 * code that defines these functions. */
#ifndef MTCOMPAT_MTCOMPAT_H
#define MTCOMPAT_MTCOMPAT_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Error numbers returned by the library. */
#define MTC_EPERM 1
#define MTC_ESRCH 3
#define MTC_EAGAIN 11
#define MTC_ENOMEM 12
#define MTC_EBUSY 16
#define MTC_EINVAL 22
#define MTC_EDEADLK 36
#define MTC_ETIMEDOUT 10060

/* Validity marks and mutex types. */
#define MTC_ATTR_MARK 0xCAFE
#define MTC_MUTEX_ERRORCHECK 0xBAFE /* also the default */
#define MTC_MUTEX_RECURSIVE 0xDAFE
#define MTC_MUTEX_NORMAL 0xFAFE
#define MTC_MUTEX_STRICT 0x9AFE /* relock by the owner fails with EINVAL */
#define MTC_MUTEX_DEFAULT MTC_MUTEX_ERRORCHECK
#define MTC_MUTEX_DESTROYED 0xDEAD
#define MTC_MUTEX_MARK_MASK 0x9FFF
#define MTC_MUTEX_MARK 0x9AFE
#define MTC_COND_MARK 0xAAFE

#define MTC_CREATE_JOINABLE 0
#define MTC_CREATE_DETACHED 1
#define MTC_CANCEL_ENABLE 0
#define MTC_CANCEL_DISABLE 1
#define MTC_CANCEL_DEFERRED 0
#define MTC_CANCEL_ASYNCHRONOUS 1

/* A thread is named by a pointer to the library's record of it. */
typedef struct mtc_thread_record* mtc_thread_t;

typedef struct mtc_attr {
  size_t stack_size; /* 0: the default */
  int32_t detach_state; /* MTC_CREATE_JOINABLE or MTC_CREATE_DETACHED */
  int32_t mark;         /* MTC_ATTR_MARK while valid, -1 once destroyed */
} mtc_attr_t;

typedef struct mtc_mutexattr {
  int32_t type; /* one of the four mutex types; MTC_MUTEX_DESTROYED once destroyed */
} mtc_mutexattr_t;

/* A thread queued on a mutex; lives on the waiting thread's stack. */
struct mtc_wait_node {
  mtc_thread_t thread;
  struct mtc_wait_node* next;
};

typedef struct mtc_mutex {
  volatile int32_t spin;             /* bit 0: spin lock guarding the queue; bit 1: owned;
                                        bit 2: threads queued */
  mtc_thread_t owner;                /* null when unowned */
  struct mtc_wait_node* first_waiter; /* FIFO queue of waiting threads */
  uint16_t type;                     /* mutex type; MTC_MUTEX_DESTROYED once destroyed */
  uint16_t count;                    /* recursion count */
} mtc_mutex_t;

/* A mutex that needs no init call: error-checking, unowned. */
#define MTC_MUTEX_INITIALIZER {0, 0, 0, MTC_MUTEX_DEFAULT, 0}

typedef struct mtc_cond {
  volatile int32_t spin; /* spin lock guarding the fields below */
  void* event;           /* manual-reset event of the platform layer */
  int32_t pending;       /* releases granted but not yet consumed */
  int32_t waiters;       /* threads inside a wait */
  mtc_mutex_t* mutex;    /* mutex bound while there are waiters */
  int32_t mark;          /* MTC_COND_MARK while valid, -1 once destroyed */
} mtc_cond_t;

typedef void mtc_condattr_t; /* condition attributes are accepted and ignored */

typedef struct mtc_key_record* mtc_key_t;

typedef void* (*mtc_start_routine)(void*);
typedef void (*mtc_key_destructor)(void*);

/* Call shapes of the 36 exports, named after the exported function. */
typedef int (*mtc_pthread_attr_init_fn)(mtc_attr_t*);
typedef int (*mtc_pthread_attr_destroy_fn)(mtc_attr_t*);
typedef int (*mtc_pthread_attr_setstacksize_fn)(mtc_attr_t*, size_t);
typedef int (*mtc_pthread_attr_setscope_fn)(mtc_attr_t*, int);
typedef int (*mtc_pthread_attr_setdetachstate_fn)(mtc_attr_t*, int);
typedef int (*mtc_pthread_create_fn)(mtc_thread_t*, const mtc_attr_t*, mtc_start_routine, void*);
typedef int (*mtc_pthread_join_fn)(mtc_thread_t, void**);
typedef int (*mtc_pthread_detach_fn)(mtc_thread_t);
typedef mtc_thread_t (*mtc_pthread_self_fn)(void);
typedef int (*mtc_pthread_equal_fn)(mtc_thread_t, mtc_thread_t);
typedef void (*mtc_pthread_exit_fn)(void*);
typedef int (*mtc_pthread_cancel_fn)(mtc_thread_t);
typedef void (*mtc_pthread_testcancel_fn)(void);
typedef int (*mtc_pthread_setcancelstate_fn)(int, int*);
typedef int (*mtc_pthread_setcanceltype_fn)(int, int*);
typedef int (*mtc_sched_yield_fn)(void);
typedef int (*mtc_pthread_mutexattr_init_fn)(mtc_mutexattr_t*);
typedef int (*mtc_pthread_mutexattr_destroy_fn)(mtc_mutexattr_t*);
typedef int (*mtc_pthread_mutexattr_settype_fn)(mtc_mutexattr_t*, int);
typedef int (*mtc_pthread_mutexattr_gettype_fn)(const mtc_mutexattr_t*, int*);
typedef int (*mtc_pthread_mutex_init_fn)(mtc_mutex_t*, const mtc_mutexattr_t*);
typedef int (*mtc_pthread_mutex_destroy_fn)(mtc_mutex_t*);
typedef int (*mtc_pthread_mutex_lock_fn)(mtc_mutex_t*);
typedef int (*mtc_pthread_mutex_trylock_fn)(mtc_mutex_t*);
typedef int (*mtc_pthread_mutex_unlock_fn)(mtc_mutex_t*);
typedef int (*mtc_pthread_cond_init_fn)(mtc_cond_t*, const mtc_condattr_t*);
typedef int (*mtc_pthread_cond_destroy_fn)(mtc_cond_t*);
typedef int (*mtc_pthread_cond_signal_fn)(mtc_cond_t*);
typedef int (*mtc_pthread_cond_broadcast_fn)(mtc_cond_t*);
typedef int (*mtc_pthread_cond_wait_fn)(mtc_cond_t*, mtc_mutex_t*);
typedef int (*mtc_pthread_cond_timedwait_fn)(mtc_cond_t*, mtc_mutex_t*, const struct timespec*);
typedef int (*mtc_pthread_key_create_fn)(mtc_key_t*, mtc_key_destructor);
typedef int (*mtc_pthread_key_delete_fn)(mtc_key_t);
typedef int (*mtc_pthread_setspecific_fn)(mtc_key_t, const void*);
typedef void* (*mtc_pthread_getspecific_fn)(mtc_key_t);
typedef int (*mtc_pthread_getcurrenttime_np_fn)(struct timespec*);

#ifdef __cplusplus
}
#endif

#endif /* MTCOMPAT_MTCOMPAT_H */
