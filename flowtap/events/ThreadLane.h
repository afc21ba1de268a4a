// A small number for the calling thread, given in turn at its first call, by which
// per-thread structures (the writer's lanes, the event slabs' lanes) spread threads
// over cache lines of their own.
#pragma once
#include <atomic>
#include <cstddef>

namespace trelmon::domains::mb::userexit {

inline size_t threadLane(size_t lanes) {
  static std::atomic<size_t> next{0};
  thread_local const size_t lane = next.fetch_add(1, std::memory_order_relaxed);
  return lane % lanes;
}

}  // namespace trelmon::domains::mb::userexit
