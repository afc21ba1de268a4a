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

/* The 36 exports, the one list of them: X(name, result, parameters, arguments,
 * internal), where internal is the function inside the library that does the work
 * (only the library's own entry points use that column). Every other list of the
 * names (call shapes, the plug-in's binder, tests, benchmarks) is derived from this
 * one; the linker's version script is checked against it by a test. */
#define MTC_FUNCTIONS(X)                                                                          \
  X(pthread_attr_init, int, (mtc_attr_t* attr), (attr), attr_init)                                 \
  X(pthread_attr_destroy, int, (mtc_attr_t* attr), (attr), attr_destroy)                           \
  X(pthread_attr_setstacksize, int, (mtc_attr_t* attr, size_t size), (attr, size),                 \
    attr_setstacksize)                                                                            \
  X(pthread_attr_setscope, int, (mtc_attr_t* attr, int scope), (attr, scope), attr_setscope)       \
  X(pthread_attr_setdetachstate, int, (mtc_attr_t* attr, int state), (attr, state),                \
    attr_setdetachstate)                                                                          \
  X(pthread_create, int,                                                                          \
    (mtc_thread_t* thread, const mtc_attr_t* attr, mtc_start_routine start, void* argument),      \
    (thread, attr, start, argument), thread_create)                                               \
  X(pthread_join, int, (mtc_thread_t thread, void** result), (thread, result), thread_join)        \
  X(pthread_detach, int, (mtc_thread_t thread), (thread), thread_detach)                           \
  X(pthread_self, mtc_thread_t, (void), (), thread_self)                                          \
  X(pthread_equal, int, (mtc_thread_t a, mtc_thread_t b), (a, b), thread_equal)                    \
  X(pthread_exit, void, (void* value), (value), thread_exit)                                      \
  X(pthread_cancel, int, (mtc_thread_t thread), (thread), thread_cancel)                           \
  X(pthread_testcancel, void, (void), (), thread_testcancel)                                      \
  X(pthread_setcancelstate, int, (int state, int* old_state), (state, old_state),                  \
    thread_setcancelstate)                                                                        \
  X(pthread_setcanceltype, int, (int type, int* old_type), (type, old_type), thread_setcanceltype) \
  X(sched_yield, int, (void), (), thread_yield)                                                   \
  X(pthread_mutexattr_init, int, (mtc_mutexattr_t* attr), (attr), mutexattr_init)                 \
  X(pthread_mutexattr_destroy, int, (mtc_mutexattr_t* attr), (attr), mutexattr_destroy)           \
  X(pthread_mutexattr_settype, int, (mtc_mutexattr_t* attr, int type), (attr, type),               \
    mutexattr_settype)                                                                            \
  X(pthread_mutexattr_gettype, int, (const mtc_mutexattr_t* attr, int* type), (attr, type),        \
    mutexattr_gettype)                                                                            \
  X(pthread_mutex_init, int, (mtc_mutex_t* mutex, const mtc_mutexattr_t* attr), (mutex, attr),     \
    mutex_init)                                                                                   \
  X(pthread_mutex_destroy, int, (mtc_mutex_t* mutex), (mutex), mutex_destroy)                      \
  X(pthread_mutex_lock, int, (mtc_mutex_t* mutex), (mutex), mutex_lock)                            \
  X(pthread_mutex_trylock, int, (mtc_mutex_t* mutex), (mutex), mutex_trylock)                      \
  X(pthread_mutex_unlock, int, (mtc_mutex_t* mutex), (mutex), mutex_unlock)                        \
  X(pthread_cond_init, int, (mtc_cond_t* cond, const mtc_condattr_t* attr), (cond, attr),          \
    cond_init)                                                                                    \
  X(pthread_cond_destroy, int, (mtc_cond_t* cond), (cond), cond_destroy)                           \
  X(pthread_cond_signal, int, (mtc_cond_t* cond), (cond), cond_signal)                             \
  X(pthread_cond_broadcast, int, (mtc_cond_t* cond), (cond), cond_broadcast)                       \
  X(pthread_cond_wait, int, (mtc_cond_t* cond, mtc_mutex_t* mutex), (cond, mutex), cond_wait)      \
  X(pthread_cond_timedwait, int,                                                                  \
    (mtc_cond_t* cond, mtc_mutex_t* mutex, const struct timespec* deadline),                      \
    (cond, mutex, deadline), cond_timedwait)                                                      \
  X(pthread_key_create, int, (mtc_key_t* key, mtc_key_destructor destructor), (key, destructor),   \
    key_create)                                                                                   \
  X(pthread_key_delete, int, (mtc_key_t key), (key), key_delete)                                   \
  X(pthread_setspecific, int, (mtc_key_t key, const void* value), (key, value), setspecific)       \
  X(pthread_getspecific, void*, (mtc_key_t key), (key), getspecific)                               \
  X(pthread_getcurrenttime_np, int, (struct timespec* now), (now), getcurrenttime)

/* Call shapes of the exports, named after the exported function: mtc_<name>_fn. */
#define MTC_CALL_SHAPE(name, result, parameters, arguments, internal) \
  typedef result(*mtc_##name##_fn) parameters;
MTC_FUNCTIONS(MTC_CALL_SHAPE)
#undef MTC_CALL_SHAPE

#ifdef __cplusplus
}
#endif

#endif /* MTCOMPAT_MTCOMPAT_H */
