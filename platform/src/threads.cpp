// Threads created suspended, waited for, terminated; yield and thread ids.
//
// Termination sends the thread a real-time signal whose handler ends it with the C
// library's thread exit, which unwinds its stack. The terminating side waits until
// the target has stopped running its own code, so that whatever the caller does next
// (release a lock, correct a count) cannot race with the target's next steps.
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/host.h"
#include "threads_internal.h"

namespace trelmon::platform {

struct NativeThread {
  pthread_t native{};
  ThreadStart start = nullptr;
  void* argument = nullptr;
  EventHandle resumed = nullptr;  // set by resume_thread
  EventHandle ended = nullptr;    // set once the thread-end notifications ran
  EventHandle stopped = nullptr;  // set once the thread no longer runs its own code
  // 0 running, 1 ending (by return, exit or termination); decided by one CAS.
  std::atomic<int> phase{0};
  std::atomic<uintptr_t> terminate_code{0};
  std::atomic<bool> terminate_requested{false};
  uintptr_t exit_code = 0;   // written before ended is set
  std::atomic<int> refs{2};  // the handle and the thread itself
  // Terminating threads between their look at phase and their signal: the thread
  // does not finish (and its pthread_t stays valid) while this is non-zero.
  std::atomic<int> signalling{0};
};

namespace {

int terminate_signal() { return SIGRTMIN + 7; }

void release(NativeThread* thread) {
  if (thread->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  close_event(thread->resumed);
  close_event(thread->ended);
  close_event(thread->stopped);
  delete thread;
}

// Claims the end of the thread for the caller; false when another path already did.
bool begin_ending(NativeThread* self, uintptr_t code) {
  int expected = 0;
  if (!self->phase.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) return false;
  self->exit_code = code;
  set_event(self->stopped);
  return true;
}

void on_terminate_signal(int) {
  NativeThread* self = detail::current_native_thread();
  if (self == nullptr || !self->terminate_requested.load(std::memory_order_acquire)) return;
  if (!begin_ending(self, self->terminate_code.load(std::memory_order_relaxed))) return;
  ::pthread_exit(nullptr);
}

void install_terminate_handler() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = on_terminate_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(terminate_signal(), &action, nullptr) == 0;
  }();
  (void)installed;
}

void* trampoline(void* argument) {
  auto* self = static_cast<NativeThread*>(argument);
  // The notification path also publishes this thread's end; without it nobody
  // could ever wait for the thread, so a failure here ends it at once.
  bool watched = detail::watch_current_thread(self);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, terminate_signal());
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  if (!watched) {
    begin_ending(self, 0);
    detail::native_thread_ended(self);
    return nullptr;
  }
  wait_event(self->resumed, kWaitForever);
  uintptr_t code = self->start(self->argument);
  begin_ending(self, code);
  return nullptr;  // the thread-end key destructor publishes the end
}

}  // namespace

namespace detail {

void native_thread_ended(NativeThread* self) {
  begin_ending(self, 0);  // a thread that left through the C library's own exit
  while (self->signalling.load(std::memory_order_seq_cst) != 0) yield_thread();
  set_event(self->ended);
  release(self);
}

}  // namespace detail

ThreadHandle create_thread_suspended(ThreadStart start, void* argument, size_t stack_reservation) {
  if (start == nullptr) return nullptr;
  install_terminate_handler();
  auto* thread = new (std::nothrow) NativeThread;
  if (thread == nullptr) return nullptr;
  thread->start = start;
  thread->argument = argument;
  thread->resumed = create_event(false);
  thread->ended = create_event(false);
  thread->stopped = create_event(false);
  pthread_attr_t attributes;
  bool ok = thread->resumed != nullptr && thread->ended != nullptr && thread->stopped != nullptr &&
            ::pthread_attr_init(&attributes) == 0;
  if (!ok) {
    thread->refs.store(1);
    release(thread);
    return nullptr;
  }
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stack_reservation != 0) {
    // Windows reserves address space only; here the stack is mapped lazily too, so
    // a generous minimum costs nothing and leaves room for sanitizer builds.
    // A size that cannot be rounded or set fails the creation, as an impossible
    // reservation does, rather than falling back to the default stack.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t size = stack_reservation < 256 * 1024 ? 256 * 1024 : stack_reservation;
    bool usable = size <= SIZE_MAX - (page - 1);
    if (usable) usable = ::pthread_attr_setstacksize(&attributes, (size + page - 1) / page * page) == 0;
    if (!usable) {
      ::pthread_attr_destroy(&attributes);
      thread->refs.store(1);
      release(thread);
      return nullptr;
    }
  }
  // The terminate signal stays blocked until the thread knows who it is.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, terminate_signal());
  ::pthread_sigmask(SIG_BLOCK, &block, &previous);
  int rc = ::pthread_create(&thread->native, &attributes, trampoline, thread);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::pthread_attr_destroy(&attributes);
  if (rc != 0) {
    thread->refs.store(1);
    release(thread);
    return nullptr;
  }
  return thread;
}

bool resume_thread(ThreadHandle thread) {
  if (thread == nullptr) return false;
  set_event(thread->resumed);
  return true;
}

WaitResult wait_thread(ThreadHandle thread, uint32_t timeout_ms) {
  if (thread == nullptr) return WaitResult::failed;
  return wait_event(thread->ended, timeout_ms);
}

bool thread_exit_code(ThreadHandle thread, uintptr_t& exit_code) {
  if (thread == nullptr || wait_event(thread->ended, 0) != WaitResult::signaled) return false;
  exit_code = thread->exit_code;
  return true;
}

bool terminate_thread(ThreadHandle thread, uintptr_t exit_code) {
  if (thread == nullptr) return false;
  if (thread == detail::current_native_thread()) exit_thread(exit_code);
  thread->terminate_code.store(exit_code, std::memory_order_relaxed);
  thread->terminate_requested.store(true, std::memory_order_release);
  thread->signalling.fetch_add(1, std::memory_order_seq_cst);
  if (thread->phase.load(std::memory_order_seq_cst) == 0) {
    ::pthread_kill(thread->native, terminate_signal());
  }
  thread->signalling.fetch_sub(1, std::memory_order_seq_cst);
  wait_event(thread->stopped, kWaitForever);
  return true;
}

void close_thread(ThreadHandle thread) {
  if (thread != nullptr) release(thread);
}

void exit_thread(uintptr_t exit_code) {
  NativeThread* self = detail::current_native_thread();
  if (self != nullptr) begin_ending(self, exit_code);
  ::pthread_exit(nullptr);
}

uint32_t current_thread_id() { return thread_id(); }

void yield_thread() { ::sched_yield(); }

}  // namespace trelmon::platform
