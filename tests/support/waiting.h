// Waiting in tests and benchmarks: for a condition, or for the tracking library to
// accept an event. Both wait on what they are after, never for a fixed time, and both
// give up at a deadline, so that a fault makes a run fail instead of hang.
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

// Hands one event to the tracking library again and again, as the event writer does,
// until track() answers 0 (accepted); false when it still refuses at the deadline.
// Each refusal is counted in *refused when given.
template <typename Track, typename Counter = int>
bool trackUntilAccepted(Track track, Counter* refused = nullptr,
                        std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
  if (track() == 0) return true;
  const auto until = std::chrono::steady_clock::now() + deadline;
  do {
    if (refused != nullptr) ++*refused;
    if (std::chrono::steady_clock::now() >= until) return false;
  } while (track() != 0);
  return true;
}

}  // namespace trelmon::testing
