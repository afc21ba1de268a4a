// What the event writer did with the events of a run, counted as it goes and logged
// in one line at the end.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

// Written by the broker threads (drops at the bound), the writer's thread and the
// delivery thread; read at any time. Counts only grow.
struct WriterCounts {
  std::atomic<uint64_t> handedOver{0};
  std::atomic<uint64_t> delivered{0};   // of this run's events
  std::atomic<uint64_t> resent{0};      // spooled by earlier runs, delivered now
  std::atomic<uint64_t> spooled{0};     // this run's events written to the spool
  std::atomic<uint64_t> unspooled{0};   // of them, delivered in this run
  std::atomic<uint64_t> dropped{0};

  // count events are lost for the reason why: counted and logged at ERROR.
  void drop(size_t count, const char* label, const char* why) {
    dropped.fetch_add(count, std::memory_order_relaxed);
    Logger::error(label, "%zu events dropped: %s", count, why);
  }
  // Spooled events of this run that are still in the spool.
  uint64_t kept() const {
    const uint64_t in = spooled.load(), out = unspooled.load();
    return in > out ? in - out : 0;
  }
};

}  // namespace trelmon::domains::mb::userexit
