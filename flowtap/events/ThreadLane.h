// A lane number for the calling thread: threads are numbered in the order of their
// first call and take their number modulo lanes, so per-thread structures (the
// writer's lanes, the event slabs' lanes) spread threads over cache lines of their
// own. Past lanes threads, lanes are shared: thread lanes + 1 shares the first's.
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
