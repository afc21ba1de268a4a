// Sharing the bytes for long frames among the connections.
#include "ingest/frame_budget.h"

namespace trelmon::tt {

bool FrameBudget::take(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

}  // namespace trelmon::tt
