// Waiting on a condition with a generous deadline, instead of sleeping a guessed time.
#pragma once
#include <chrono>
#include <thread>

namespace trelmon::testing {

// Polls done() until it holds (true) or the deadline passes (false).
template <typename Done>
bool eventually(Done done, std::chrono::seconds deadline = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace trelmon::testing
