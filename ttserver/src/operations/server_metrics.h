// Counters of the running server that the viewer's /metrics shows: the connections and
// the writer thread add to them, the viewer reads them. Lock-free, so the writer never
// waits for a scrape.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ttstore/store.h"

namespace trelmon::tt {

struct ServerMetrics {
  // Upper bounds (seconds) of the batch commit histogram's buckets; +Inf follows.
  static constexpr std::array<double, 12> kCommitBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                        0.05,   0.1,   0.25,   0.5,   1.0,  2.5};

  std::atomic<uint64_t> eventsReceived{0};     // decoded from connections, handed to the writer
  std::atomic<uint64_t> eventsStored{0};       // committed to the store
  std::atomic<uint64_t> duplicatesDropped{0};  // already held (resent after a reconnection)
  std::atomic<uint64_t> badFrames{0};          // malformed frames (each closed its connection)
  std::atomic<int64_t> openSessions{0};        // connections that said HELLO and are open
  PruneCounters pruned;                        // what retention removed while the server ran
  // Commits per bucket (not cumulative; the last is above every bound), and their time.
  std::array<std::atomic<uint64_t>, kCommitBounds.size() + 1> commitBuckets{};
  std::atomic<uint64_t> commitNanos{0};
  std::atomic<int64_t> lastCommitUnixSeconds{0};  // wall-clock time of the newest commit; 0: none yet

  void recordCommit(std::chrono::nanoseconds took);
};

// The metrics of this process: the server and the viewer of one ttserver share them.
ServerMetrics& serverMetrics();

// The metrics in the Prometheus text exposition format (version 0.0.4): the server's,
// the store's size in bytes and its parts by state when they are known, and the
// process's own (process_*, trelmon_build_info).
std::string renderMetrics(const ServerMetrics& metrics, std::optional<uint64_t> storeBytes,
                          const std::optional<StoreFigures>& storeFigures = std::nullopt);

}  // namespace trelmon::tt
