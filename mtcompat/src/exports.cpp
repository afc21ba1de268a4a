// The library's exported entry points. Each carries the C library's name for the
// function (an assembler label) and forwards to the internal one; nothing inside the
// library calls these. This file must never see <pthread.h>.
#include "internal.h"

#if defined(_PTHREAD_H) || defined(_BITS_PTHREADTYPES_COMMON_H)
#error "the exported names must not meet the C library's thread declarations"
#endif

#define MTC_EXPORT __attribute__((visibility("default")))

using namespace trelmon::mtcompat;

extern "C" {
MTC_EXPORT int mtc_export_attr_init(mtc_attr_t* a) __asm__("pthread_attr_init");
MTC_EXPORT int mtc_export_attr_destroy(mtc_attr_t* a) __asm__("pthread_attr_destroy");
MTC_EXPORT int mtc_export_attr_setstacksize(mtc_attr_t* a, size_t size) __asm__("pthread_attr_setstacksize");
MTC_EXPORT int mtc_export_attr_setscope(mtc_attr_t* a, int scope) __asm__("pthread_attr_setscope");
MTC_EXPORT int mtc_export_attr_setdetachstate(mtc_attr_t* a, int state) __asm__("pthread_attr_setdetachstate");
MTC_EXPORT int mtc_export_create(mtc_thread_t* t, const mtc_attr_t* a, mtc_start_routine start, void* argument) __asm__("pthread_create");
MTC_EXPORT int mtc_export_join(mtc_thread_t t, void** result) __asm__("pthread_join");
MTC_EXPORT int mtc_export_detach(mtc_thread_t t) __asm__("pthread_detach");
MTC_EXPORT mtc_thread_t mtc_export_self(void) __asm__("pthread_self");
MTC_EXPORT int mtc_export_equal(mtc_thread_t a, mtc_thread_t b) __asm__("pthread_equal");
MTC_EXPORT void mtc_export_exit(void* value) __asm__("pthread_exit");
MTC_EXPORT int mtc_export_cancel(mtc_thread_t t) __asm__("pthread_cancel");
MTC_EXPORT void mtc_export_testcancel(void) __asm__("pthread_testcancel");
MTC_EXPORT int mtc_export_setcancelstate(int state, int* old) __asm__("pthread_setcancelstate");
MTC_EXPORT int mtc_export_setcanceltype(int type, int* old) __asm__("pthread_setcanceltype");
MTC_EXPORT int mtc_export_sched_yield(void) __asm__("sched_yield");
MTC_EXPORT int mtc_export_mutexattr_init(mtc_mutexattr_t* a) __asm__("pthread_mutexattr_init");
MTC_EXPORT int mtc_export_mutexattr_destroy(mtc_mutexattr_t* a) __asm__("pthread_mutexattr_destroy");
MTC_EXPORT int mtc_export_mutexattr_settype(mtc_mutexattr_t* a, int type) __asm__("pthread_mutexattr_settype");
MTC_EXPORT int mtc_export_mutexattr_gettype(const mtc_mutexattr_t* a, int* type) __asm__("pthread_mutexattr_gettype");
MTC_EXPORT int mtc_export_mutex_init(mtc_mutex_t* m, const mtc_mutexattr_t* a) __asm__("pthread_mutex_init");
MTC_EXPORT int mtc_export_mutex_destroy(mtc_mutex_t* m) __asm__("pthread_mutex_destroy");
MTC_EXPORT int mtc_export_mutex_lock(mtc_mutex_t* m) __asm__("pthread_mutex_lock");
MTC_EXPORT int mtc_export_mutex_trylock(mtc_mutex_t* m) __asm__("pthread_mutex_trylock");
MTC_EXPORT int mtc_export_mutex_unlock(mtc_mutex_t* m) __asm__("pthread_mutex_unlock");
MTC_EXPORT int mtc_export_cond_init(mtc_cond_t* c, const mtc_condattr_t* a) __asm__("pthread_cond_init");
MTC_EXPORT int mtc_export_cond_destroy(mtc_cond_t* c) __asm__("pthread_cond_destroy");
MTC_EXPORT int mtc_export_cond_signal(mtc_cond_t* c) __asm__("pthread_cond_signal");
MTC_EXPORT int mtc_export_cond_broadcast(mtc_cond_t* c) __asm__("pthread_cond_broadcast");
MTC_EXPORT int mtc_export_cond_wait(mtc_cond_t* c, mtc_mutex_t* m) __asm__("pthread_cond_wait");
MTC_EXPORT int mtc_export_cond_timedwait(mtc_cond_t* c, mtc_mutex_t* m, const struct timespec* deadline) __asm__("pthread_cond_timedwait");
MTC_EXPORT int mtc_export_key_create(mtc_key_t* k, mtc_key_destructor destructor) __asm__("pthread_key_create");
MTC_EXPORT int mtc_export_key_delete(mtc_key_t k) __asm__("pthread_key_delete");
MTC_EXPORT int mtc_export_setspecific(mtc_key_t k, const void* value) __asm__("pthread_setspecific");
MTC_EXPORT void* mtc_export_getspecific(mtc_key_t k) __asm__("pthread_getspecific");
MTC_EXPORT int mtc_export_getcurrenttime_np(struct timespec* now) __asm__("pthread_getcurrenttime_np");

int mtc_export_attr_init(mtc_attr_t* a) { return attr_init(a); }
int mtc_export_attr_destroy(mtc_attr_t* a) { return attr_destroy(a); }
int mtc_export_attr_setstacksize(mtc_attr_t* a, size_t size) { return attr_setstacksize(a, size); }
int mtc_export_attr_setscope(mtc_attr_t* a, int scope) { return attr_setscope(a, scope); }
int mtc_export_attr_setdetachstate(mtc_attr_t* a, int state) { return attr_setdetachstate(a, state); }
int mtc_export_create(mtc_thread_t* t, const mtc_attr_t* a, mtc_start_routine start, void* argument) { return thread_create(t, a, start, argument); }
int mtc_export_join(mtc_thread_t t, void** result) { return thread_join(t, result); }
int mtc_export_detach(mtc_thread_t t) { return thread_detach(t); }
mtc_thread_t mtc_export_self(void) { return thread_self(); }
int mtc_export_equal(mtc_thread_t a, mtc_thread_t b) { return a == b; }
void mtc_export_exit(void* value) { thread_exit(value); }
int mtc_export_cancel(mtc_thread_t t) { return thread_cancel(t); }
void mtc_export_testcancel(void) { thread_testcancel(); }
int mtc_export_setcancelstate(int state, int* old) { return thread_setcancelstate(state, old); }
int mtc_export_setcanceltype(int type, int* old) { return thread_setcanceltype(type, old); }
int mtc_export_sched_yield(void) { return thread_yield(); }
int mtc_export_mutexattr_init(mtc_mutexattr_t* a) { return mutexattr_init(a); }
int mtc_export_mutexattr_destroy(mtc_mutexattr_t* a) { return mutexattr_destroy(a); }
int mtc_export_mutexattr_settype(mtc_mutexattr_t* a, int type) { return mutexattr_settype(a, type); }
int mtc_export_mutexattr_gettype(const mtc_mutexattr_t* a, int* type) { return mutexattr_gettype(a, type); }
int mtc_export_mutex_init(mtc_mutex_t* m, const mtc_mutexattr_t* a) { return mutex_init(m, a); }
int mtc_export_mutex_destroy(mtc_mutex_t* m) { return mutex_destroy(m); }
int mtc_export_mutex_lock(mtc_mutex_t* m) { return mutex_lock(m); }
int mtc_export_mutex_trylock(mtc_mutex_t* m) { return mutex_trylock(m); }
int mtc_export_mutex_unlock(mtc_mutex_t* m) { return mutex_unlock(m); }
int mtc_export_cond_init(mtc_cond_t* c, const mtc_condattr_t* a) { return cond_init(c, a); }
int mtc_export_cond_destroy(mtc_cond_t* c) { return cond_destroy(c); }
int mtc_export_cond_signal(mtc_cond_t* c) { return cond_signal(c); }
int mtc_export_cond_broadcast(mtc_cond_t* c) { return cond_broadcast(c); }
int mtc_export_cond_wait(mtc_cond_t* c, mtc_mutex_t* m) { return cond_timedwait(c, m, nullptr); }
int mtc_export_cond_timedwait(mtc_cond_t* c, mtc_mutex_t* m, const struct timespec* deadline) { return cond_timedwait(c, m, deadline); }
int mtc_export_key_create(mtc_key_t* k, mtc_key_destructor destructor) { return key_create(k, destructor); }
int mtc_export_key_delete(mtc_key_t k) { return key_delete(k); }
int mtc_export_setspecific(mtc_key_t k, const void* value) { return setspecific(k, value); }
void* mtc_export_getspecific(mtc_key_t k) { return getspecific(k); }
int mtc_export_getcurrenttime_np(struct timespec* now) { return getcurrenttime(now); }

}  // extern "C"
