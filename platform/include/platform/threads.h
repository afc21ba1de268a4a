// Threads, manual-reset events, thread-local storage indexes and thread-end
// notifications: what the thread library is built on.
//
// This header includes C headers only, so that code which must never see the C
// library's <pthread.h> (the thread library's entry points) can use it.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "platform/api.h"

namespace trelmon::platform {

// A timeout that never expires.
inline constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

enum class WaitResult { signaled, timed_out, failed };

// ---- Threads -------------------------------------------------------------------

// A thread created by this layer. The handle stays valid until close_thread, also
// after the thread has ended.
struct NativeThread;
using ThreadHandle = NativeThread*;
// Exit codes are pointer-wide so that a pointer result survives the round trip.
using ThreadStart = uintptr_t (*)(void* argument);

// Creates a thread that does not run start(argument) until resume_thread. A stack
// reservation of 0 takes the default; others are rounded up to a usable size. Null
// when the thread cannot be created.
TRELMON_PLATFORM_API ThreadHandle create_thread_suspended(ThreadStart start, void* argument,
                                                          size_t stack_reservation);
TRELMON_PLATFORM_API bool resume_thread(ThreadHandle thread);
// Waits until the thread has ended (its thread-end notifications included).
TRELMON_PLATFORM_API WaitResult wait_thread(ThreadHandle thread, uint32_t timeout_ms);
// The exit code of an ended thread; false while it still runs.
TRELMON_PLATFORM_API bool thread_exit_code(ThreadHandle thread, uintptr_t& exit_code);
// Ends the thread wherever it is, with the given exit code, as if it had called
// exit_thread there: its stack unwinds and its thread-end notifications run. Safe
// when it is blocked in wait_event or waiting to be resumed; anywhere else it is as
// dangerous as any forced end (locks it holds stay held). Returns once the thread
// has stopped running its own code; false for a null handle. Terminating the calling
// thread ends it at once. The layer uses the real-time signal SIGRTMIN+7 for this;
// a thread that blocks it cannot be terminated (the call would wait for good).
TRELMON_PLATFORM_API bool terminate_thread(ThreadHandle thread, uintptr_t exit_code);
// Releases the handle; the thread itself runs on.
TRELMON_PLATFORM_API void close_thread(ThreadHandle thread);
// Ends the calling thread (created by this layer or not) with the given exit code.
// The stack unwinds: keep noexcept functions off the call path.
[[noreturn]] TRELMON_PLATFORM_API void exit_thread(uintptr_t exit_code);
TRELMON_PLATFORM_API uint32_t current_thread_id();
TRELMON_PLATFORM_API void yield_thread();

// ---- Manual-reset events ---------------------------------------------------------

struct Event;
using EventHandle = Event*;

// Null when it cannot be created.
TRELMON_PLATFORM_API EventHandle create_event(bool initially_set);
TRELMON_PLATFORM_API void set_event(EventHandle event);
TRELMON_PLATFORM_API void reset_event(EventHandle event);
// Waits until the event is set; a set event answers at once, even with timeout 0.
// Spins briefly before sleeping, so a set that follows soon is seen without a
// system call.
TRELMON_PLATFORM_API WaitResult wait_event(EventHandle event, uint32_t timeout_ms);
TRELMON_PLATFORM_API void close_event(EventHandle event);

// ---- Thread-local storage indexes --------------------------------------------------

using TlsIndex = uint32_t;
inline constexpr TlsIndex kTlsInvalidIndex = 0xFFFFFFFFu;

// A fresh index reads null in every thread; kTlsInvalidIndex when none is left.
TRELMON_PLATFORM_API TlsIndex tls_alloc();
// False for an index that is not allocated.
TRELMON_PLATFORM_API bool tls_free(TlsIndex index);
// Null for an index that is not allocated or was never set on this thread. The
// values stay readable while the thread-end notifications run.
TRELMON_PLATFORM_API void* tls_get(TlsIndex index);
// False for an index that is not allocated or when memory runs out.
TRELMON_PLATFORM_API bool tls_set(TlsIndex index, void* value);

// ---- Atomic exchange ---------------------------------------------------------------

// Stores value and returns the previous one, atomically; a full barrier.
inline int32_t atomic_exchange32(volatile int32_t* target, int32_t value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

// ---- Notifications -----------------------------------------------------------------

// Called on a thread that ends, by return, exit_thread, termination or the C
// library's own thread exit, when the thread has used a storage index or was created
// by this layer. The thread's storage values are still readable. The main thread
// gets no call when the process exits: use the library unload notification.
using ThreadEndCallback = void (*)();
// At most a few callbacks can be registered; false when full or already present.
TRELMON_PLATFORM_API bool add_thread_end_callback(ThreadEndCallback callback);
// Returns once no thread runs the callback any more.
TRELMON_PLATFORM_API void remove_thread_end_callback(ThreadEndCallback callback);

// Wall-clock time in 100 ns units since 1601-01-01 UTC (also declared in host.h).
TRELMON_PLATFORM_API uint64_t system_time_100ns();

}  // namespace trelmon::platform

// Placed once in a shared library's source: attach() runs when the library is
// loaded, detach() when it is unloaded (or the process ends).
#define TRELMON_LIBRARY_LIFECYCLE(attach, detach)                                     \
  __attribute__((constructor)) static void trelmon_library_attached_() { attach(); }  \
  __attribute__((destructor)) static void trelmon_library_detached_() { detach(); }
