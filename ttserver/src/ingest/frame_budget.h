// The bytes all connections together may hold for frames longer than a read's usual
// room: a flood of connections that each declare a long frame and send most of it
// cannot take more of the server's memory than this.
#pragma once
#include <atomic>
#include <cstddef>

namespace trelmon::tt {

class FrameBudget {
 public:
  explicit FrameBudget(size_t limit) : limit_(limit) {}
  // Takes n bytes; false (nothing taken) when they would pass the limit.
  bool take(size_t n);
  void give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace trelmon::tt
