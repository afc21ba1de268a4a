// What the library of this process has done since it was loaded (WOKA_counts).
#pragma once
#include <atomic>
#include <cstdint>

namespace trelmon::evsink {

struct Counters {
  std::atomic<uint64_t> tracked{0};
  std::atomic<uint64_t> acknowledged{0};
  std::atomic<uint64_t> spooled{0};
  std::atomic<uint64_t> resent{0};
  std::atomic<uint64_t> dropped{0};
};

// The process-wide counters; they live as long as the library stays loaded.
Counters& counters();

inline void add(std::atomic<uint64_t>& counter, uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }

}  // namespace trelmon::evsink
