// Manual-reset events on a futex word.
#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "platform/threads.h"

namespace trelmon::platform {

struct Event {
  std::atomic<uint32_t> state{0};     // 1 while set; the futex word
  std::atomic<uint32_t> sleepers{0};  // threads inside (or about to enter) futex wait
};

namespace {

// A hand-off between two running cores takes well under a microsecond; spinning a
// little longer than that saves the two system calls of a sleep and a wake.
constexpr int kSpinRounds = 2000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Keeps the sleeper count right also when the waiting thread is ended while it waits.
struct SleeperGuard {
  explicit SleeperGuard(Event* e) : event(e) { event->sleepers.fetch_add(1, std::memory_order_seq_cst); }
  ~SleeperGuard() { event->sleepers.fetch_sub(1, std::memory_order_relaxed); }
  SleeperGuard(const SleeperGuard&) = delete;
  SleeperGuard& operator=(const SleeperGuard&) = delete;
  Event* event;
};

}  // namespace

EventHandle create_event(bool initially_set) {
  Event* event = new (std::nothrow) Event;
  if (event != nullptr && initially_set) event->state.store(1, std::memory_order_relaxed);
  return event;
}

void set_event(EventHandle event) {
  if (event == nullptr) return;
  if (event->state.exchange(1, std::memory_order_seq_cst) == 1) return;
  // seq_cst on both sides: either this load sees the sleeper, or the sleeper's
  // load of the state sees 1 and it never sleeps.
  if (event->sleepers.load(std::memory_order_seq_cst) != 0) {
    ::syscall(SYS_futex, &event->state, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
}

void reset_event(EventHandle event) {
  if (event != nullptr) event->state.store(0, std::memory_order_seq_cst);
}

WaitResult wait_event(EventHandle event, uint32_t timeout_ms) {
  if (event == nullptr) return WaitResult::failed;
  for (int round = 0; round < kSpinRounds; ++round) {
    if (event->state.load(std::memory_order_acquire) != 0) return WaitResult::signaled;
    if (timeout_ms == 0) return WaitResult::timed_out;
    cpu_relax();
  }
  timespec deadline{};
  const bool forever = timeout_ms == kWaitForever;
  if (!forever) {
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  SleeperGuard guard(event);
  for (;;) {
    if (event->state.load(std::memory_order_seq_cst) != 0) return WaitResult::signaled;
    // Absolute monotonic deadline: an interrupted wait resumes with the time left.
    long rc = ::syscall(SYS_futex, &event->state, FUTEX_WAIT_BITSET_PRIVATE, 0,
                        forever ? nullptr : &deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (rc == -1 && errno == ETIMEDOUT) {
      return event->state.load(std::memory_order_seq_cst) != 0 ? WaitResult::signaled
                                                               : WaitResult::timed_out;
    }
    if (rc == -1 && errno != EAGAIN && errno != EINTR) return WaitResult::failed;
  }
}

void close_event(EventHandle event) { delete event; }

}  // namespace trelmon::platform
