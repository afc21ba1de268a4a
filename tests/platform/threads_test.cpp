// Threads, events, storage indexes and thread-end notifications of the platform layer.
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace trelmon::platform {
namespace {

// Counts runs of count_and_return_argument across every test here; a test that checks it sets it
// back to 0 first.
std::atomic<int> started{0};

// Records that it ran and hands its argument back as the exit code, so a test can compare that
// code with the pointer it passed in.
uintptr_t count_and_return_argument(void* argument) {
  started.fetch_add(1);
  return reinterpret_cast<uintptr_t>(argument);
}

TEST(PlatformThreads, SuspendedThreadRunsOnlyAfterResumeAndKeepsAPointerWideExitCode) {
  started = 0;
  // A value wider than 32 bits, so the comparison below holds only if the exit code keeps the full
  // pointer width.
  void* pointer = reinterpret_cast<void*>(uintptr_t{0x7fffdeadbeef1234ull});
  ThreadHandle thread = create_thread_suspended(count_and_return_argument, pointer, 64 * 1024);
  ASSERT_NE(thread, nullptr);
  // While suspended the thread cannot end, so a 50 ms wait times out and the counter is still 0.
  EXPECT_EQ(wait_thread(thread, 50), WaitResult::timed_out);
  EXPECT_EQ(started.load(), 0);
  uintptr_t code = 0;
  // No exit code is reported before the thread has ended.
  EXPECT_FALSE(thread_exit_code(thread, code));
  ASSERT_TRUE(resume_thread(thread));
  ASSERT_EQ(wait_thread(thread, kWaitForever), WaitResult::signaled);
  EXPECT_EQ(started.load(), 1);
  ASSERT_TRUE(thread_exit_code(thread, code));
  EXPECT_EQ(code, reinterpret_cast<uintptr_t>(pointer));
  close_thread(thread);
}

// Ends the thread through exit_thread, so 77 becomes the exit code without the function returning
// a value.
uintptr_t exit_early(void*) {
  exit_thread(77);
}

TEST(PlatformThreads, ExitThreadEndsWithItsCode) {
  ThreadHandle thread = create_thread_suspended(exit_early, nullptr, 0);
  ASSERT_NE(thread, nullptr);
  resume_thread(thread);
  ASSERT_EQ(wait_thread(thread, kWaitForever), WaitResult::signaled);
  uintptr_t code = 0;
  ASSERT_TRUE(thread_exit_code(thread, code));
  EXPECT_EQ(code, 77u);
  close_thread(thread);
}

TEST(PlatformEvents, ManualResetSemantics) {
  EventHandle event = create_event(false);
  ASSERT_NE(event, nullptr);
  // A timeout of 0 only polls; the 20 ms wait shows that an unset event stays unset while it is
  // waited on.
  EXPECT_EQ(wait_event(event, 0), WaitResult::timed_out);
  EXPECT_EQ(wait_event(event, 20), WaitResult::timed_out);
  set_event(event);
  // Stays set for every waiter until reset.
  EXPECT_EQ(wait_event(event, 0), WaitResult::signaled);
  EXPECT_EQ(wait_event(event, kWaitForever), WaitResult::signaled);
  reset_event(event);
  EXPECT_EQ(wait_event(event, 0), WaitResult::timed_out);
  close_event(event);
  EventHandle set = create_event(true);
  EXPECT_EQ(wait_event(set, 0), WaitResult::signaled);
  close_event(set);
  // A null handle is reported as failed, which is distinct from timed_out.
  EXPECT_EQ(wait_event(nullptr, 0), WaitResult::failed);
}

TEST(PlatformEvents, SetWakesEverySleeper) {
  EventHandle event = create_event(false);
  std::atomic<int> woken{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 4; ++i) {
    sleepers.emplace_back([&] {
      if (wait_event(event, kWaitForever) == WaitResult::signaled) woken.fetch_add(1);
    });
  }
  // The set may come before some sleepers reach wait_event; because the event stays set, those
  // sleepers still see signaled, so all four count.
  set_event(event);
  for (auto& sleeper : sleepers) sleeper.join();
  EXPECT_EQ(woken.load(), 4);
  close_event(event);
}

TEST(PlatformTls, ValuesArePerThreadAndAFreedIndexReadsNullEverywhere) {
  TlsIndex index = tls_alloc();
  ASSERT_NE(index, kTlsInvalidIndex);
  int here = 1, there = 2;
  ASSERT_TRUE(tls_set(index, &here));
  std::thread other([&] {
    // The main thread's value is not visible here: this thread reads null for the index until it
    // sets its own value.
    EXPECT_EQ(tls_get(index), nullptr);
    EXPECT_TRUE(tls_set(index, &there));
    EXPECT_EQ(tls_get(index), &there);
  });
  other.join();
  EXPECT_EQ(tls_get(index), &here);
  ASSERT_TRUE(tls_free(index));
  // A second free is refused, and after the free the index reads null and cannot be set.
  EXPECT_FALSE(tls_free(index));
  EXPECT_EQ(tls_get(index), nullptr);
  EXPECT_FALSE(tls_set(index, &here));
  // Reallocated (most likely the same slot): still null until set again.
  TlsIndex again = tls_alloc();
  ASSERT_NE(again, kTlsInvalidIndex);
  EXPECT_EQ(tls_get(again), nullptr);
  tls_free(again);
  EXPECT_EQ(tls_get(kTlsInvalidIndex), nullptr);
}

TEST(PlatformTls, ManyIndexesGrowTheSlotArray) {
  std::vector<TlsIndex> indexes;
  for (int i = 0; i < 100; ++i) {
    TlsIndex index = tls_alloc();
    ASSERT_NE(index, kTlsInvalidIndex);
    indexes.push_back(index);
    // Stores 1 to 100 rather than 0 to 99, because null is what an unset slot reads.
    ASSERT_TRUE(tls_set(index, reinterpret_cast<void*>(uintptr_t(i + 1))));
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(tls_get(indexes[i]), reinterpret_cast<void*>(uintptr_t(i + 1)));
  for (TlsIndex index : indexes) tls_free(index);
}

// Thread-end notifications: each records the storage value it can still read.
TlsIndex end_index = kTlsInvalidIndex;
// Written by on_end on the ending thread and read by the test thread, hence atomic.
std::atomic<int> end_calls{0};
std::atomic<uintptr_t> end_value_seen{0};

// Counts only threads that stored a non-null value in end_index; any other thread that ends while
// the callback is registered returns here without effect.
void on_end() {
  void* value = tls_get(end_index);
  if (value == nullptr) return;
  end_value_seen.store(reinterpret_cast<uintptr_t>(value));
  end_calls.fetch_add(1);
}

uintptr_t set_value_and_return(void* argument) {
  tls_set(end_index, argument);
  return 0;
}

// Each test gets a fresh index and a registered on_end; the second add of the same callback
// returns false, so duplicates are refused.
class ThreadEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    end_index = tls_alloc();
    ASSERT_NE(end_index, kTlsInvalidIndex);
    end_calls = 0;
    end_value_seen = 0;
    ASSERT_TRUE(add_thread_end_callback(on_end));
    EXPECT_FALSE(add_thread_end_callback(on_end));
  }
  void TearDown() override {
    remove_thread_end_callback(on_end);
    tls_free(end_index);
  }
};

TEST_F(ThreadEnd, ForeignThreadsAndLayerThreadsAreBothNotified) {
  std::thread foreign([] { tls_set(end_index, reinterpret_cast<void*>(uintptr_t{11})); });
  foreign.join();
  // The count is checked right after join, so the notification for a thread the layer did not
  // create must have run by then.
  EXPECT_EQ(end_calls.load(), 1);
  EXPECT_EQ(end_value_seen.load(), 11u);

  ThreadHandle thread = create_thread_suspended(set_value_and_return, reinterpret_cast<void*>(uintptr_t{22}), 0);
  ASSERT_NE(thread, nullptr);
  resume_thread(thread);
  // wait_thread answers only after the notifications ran.
  ASSERT_EQ(wait_thread(thread, kWaitForever), WaitResult::signaled);
  EXPECT_EQ(end_calls.load(), 2);
  EXPECT_EQ(end_value_seen.load(), 22u);
  close_thread(thread);
}

TEST_F(ThreadEnd, RemovedCallbackIsNotCalled) {
  // Removed before the thread stores its value, so on_end must not run.
  remove_thread_end_callback(on_end);
  std::thread foreign([] { tls_set(end_index, reinterpret_cast<void*>(uintptr_t{1})); });
  foreign.join();
  EXPECT_EQ(end_calls.load(), 0);
}

#ifndef TRELMON_TSAN
EventHandle never_set = nullptr;
std::atomic<bool> spinning{false};

uintptr_t block_in_wait(void* argument) {
  tls_set(end_index, argument);
  // Raised only after tls_set, so once the test sees it, the value on_end reads is in place.
  spinning.store(true);
  wait_event(never_set, kWaitForever);
  return 1;
}

uintptr_t spin_forever(void* argument) {
  tls_set(end_index, argument);
  spinning.store(true);
  for (;;) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
}

TEST_F(ThreadEnd, TerminateEndsBlockedAndBusyThreadsWithTheGivenCode) {
  never_set = create_event(false);
  struct Case {
    ThreadStart start;
    uintptr_t code;
  } cases[] = {{block_in_wait, 5}, {spin_forever, 6}};
  int expected_calls = 0;
  for (const Case& c : cases) {
    spinning = false;
    // The argument is the code plus 100, so the stored value (105 or 106) differs from the exit
    // code (5 or 6), and neither check can pass on the other's number.
    ThreadHandle thread = create_thread_suspended(c.start, reinterpret_cast<void*>(c.code + 100), 0);
    ASSERT_NE(thread, nullptr);
    resume_thread(thread);
    // Let the thread store its value; it may or may not be in its loop or wait yet.
    while (!spinning.load()) yield_thread();
    ASSERT_TRUE(terminate_thread(thread, c.code));
    ASSERT_EQ(wait_thread(thread, kWaitForever), WaitResult::signaled);
    uintptr_t code = 0;
    ASSERT_TRUE(thread_exit_code(thread, code));
    EXPECT_EQ(code, c.code);
    close_thread(thread);
    // A terminated thread still triggers on_end, one call per case, and the call is already
    // counted once wait_thread has returned.
    EXPECT_EQ(end_calls.load(), ++expected_calls);
  }
  close_event(never_set);
}

TEST(PlatformThreads, TerminateBeforeResumeAndAfterEnd) {
  ThreadHandle suspended = create_thread_suspended(count_and_return_argument, nullptr, 0);
  ASSERT_NE(suspended, nullptr);
  // Terminating a thread that was never resumed succeeds and gives it code 9.
  ASSERT_TRUE(terminate_thread(suspended, 9));
  ASSERT_EQ(wait_thread(suspended, kWaitForever), WaitResult::signaled);
  uintptr_t code = 0;
  ASSERT_TRUE(thread_exit_code(suspended, code));
  EXPECT_EQ(code, 9u);
  close_thread(suspended);

  ThreadHandle finished = create_thread_suspended(count_and_return_argument, reinterpret_cast<void*>(uintptr_t{3}), 0);
  resume_thread(finished);
  wait_thread(finished, kWaitForever);
  // Terminating a thread that has already ended still returns true but leaves its exit code at the
  // 3 it returned.
  EXPECT_TRUE(terminate_thread(finished, 4));
  ASSERT_TRUE(thread_exit_code(finished, code));
  EXPECT_EQ(code, 3u);  // an ended thread keeps its own code
  close_thread(finished);
}
#endif

TEST(PlatformThreads, AStackReservationThatCannotBeMadeFailsTheCreation) {
  // Neither SIZE_MAX nor SIZE_MAX / 2 can be reserved; if creation succeeds anyway, the thread is
  // run to its end and closed so that nothing is left running.
  for (size_t reservation : {SIZE_MAX, SIZE_MAX / 2}) {
    SCOPED_TRACE(reservation);
    ThreadHandle thread = create_thread_suspended(count_and_return_argument, nullptr, reservation);
    EXPECT_EQ(thread, nullptr);
    if (thread != nullptr) {
      resume_thread(thread);
      wait_thread(thread, kWaitForever);
      close_thread(thread);
    }
  }
}

TEST(PlatformAtomics, ExchangeReturnsThePreviousValue) {
  volatile int32_t word = 0;
  // Each call returns what was stored before it: 0 then 1 when writing 1 twice, then 1 when
  // writing 0 back.
  EXPECT_EQ(atomic_exchange32(&word, 1), 0);
  EXPECT_EQ(atomic_exchange32(&word, 1), 1);
  EXPECT_EQ(atomic_exchange32(&word, 0), 1);
  EXPECT_EQ(word, 0);
}

}  // namespace
}  // namespace trelmon::platform
