// Waiting in tests and benchmarks for a condition: on the condition itself, never for
// a fixed time, and up to a deadline, so that a fault makes a run fail instead of hang.
#pragma once
#include <chrono>
#include <thread>

namespace trelmon::testing {

// Polls condition() until it holds (true) or the deadline has passed (false). A
// poll interval of 0 yields instead of sleeping, for conditions that turn in
// microseconds.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(60),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    if (poll.count() == 0) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(poll);
    }
  }
  return true;
}

}  // namespace trelmon::testing
