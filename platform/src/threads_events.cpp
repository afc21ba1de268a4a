// Manual-reset events on a futex word.
#include <limits.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "platform/threads.h"

namespace trelmon::platform {

// One futex word: bit 0 is the state, the rest counts sleepers. A set is a single
// atomic operation on the word, after which the setter touches the event no more
// (the futex wake only names its address): a waiter that sees the state may close
// the event at once.
struct Event {
  std::atomic<uint32_t> word{0};
};

namespace {

// A hand-off between two running cores takes well under a microsecond: spin that
// long first, then yield the processor a few times (cheap when the core is ours
// alone, and it lets the thread we wait for run when cores are short), and only
// then sleep, which costs two system calls and a wake-up that can take far longer.
constexpr int kSpinRounds = 1024;
constexpr int kYieldRounds = 16;
constexpr uint32_t kSet = 1;
constexpr uint32_t kSleeper = 2;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

EventHandle create_event(bool initially_set) {
  Event* event = new (std::nothrow) Event;
  if (event != nullptr && initially_set) event->word.store(kSet, std::memory_order_relaxed);
  return event;
}

void set_event(EventHandle event) {
  if (event == nullptr) return;
  uint32_t* address = reinterpret_cast<uint32_t*>(&event->word);
  uint32_t before = event->word.fetch_or(kSet, std::memory_order_seq_cst);
  if ((before & kSet) == 0 && before >= kSleeper) {
    ::syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
}

void reset_event(EventHandle event) {
  if (event != nullptr) event->word.fetch_and(~kSet, std::memory_order_seq_cst);
}

WaitResult wait_event(EventHandle event, uint32_t timeout_ms) {
  if (event == nullptr) return WaitResult::failed;
  for (int round = 0; round < kSpinRounds + kYieldRounds; ++round) {
    if ((event->word.load(std::memory_order_acquire) & kSet) != 0) return WaitResult::signaled;
    if (timeout_ms == 0) return WaitResult::timed_out;
    if (round < kSpinRounds) cpu_relax();
    else sched_yield();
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
  // Counted as a sleeper for the length of the wait. The count is kept by hand, not
  // by a destructor: a thread may be terminated here, and its stack then unwinds
  // through this frame, which must carry no cleanup (the terminating side may have
  // closed the event already). Such a thread leaves its count behind; later sets of
  // this event then make a needless system call.
  event->word.fetch_add(kSleeper, std::memory_order_seq_cst);
  WaitResult result;
  for (;;) {
    uint32_t seen = event->word.load(std::memory_order_seq_cst);
    if ((seen & kSet) != 0) {
      result = WaitResult::signaled;
      break;
    }
    // Sleeps only while the word is unchanged (unset, same sleepers); an absolute
    // monotonic deadline lets an interrupted wait resume with the time left.
    long rc = ::syscall(SYS_futex, &event->word, FUTEX_WAIT_BITSET_PRIVATE, seen,
                        forever ? nullptr : &deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (rc == -1 && errno == ETIMEDOUT) {
      result = (event->word.load(std::memory_order_seq_cst) & kSet) != 0 ? WaitResult::signaled
                                                                         : WaitResult::timed_out;
      break;
    }
    if (rc == -1 && errno != EAGAIN && errno != EINTR) {
      result = WaitResult::failed;
      break;
    }
  }
  event->word.fetch_sub(kSleeper, std::memory_order_relaxed);
  return result;
}

void close_event(EventHandle event) { delete event; }

}  // namespace trelmon::platform
