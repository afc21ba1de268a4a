// Retention: old transactions removed in short steps, by the prune command or by a
// thread of the server that runs a pass now and then.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ttstore/store.h"

namespace trelmon::tt {

// Transactions removed by the first step of a pass (later steps adapt, so that each
// holds the write lock about 20 ms): one step is one short write transaction, and
// the pause after it lets the server's writer in.
constexpr uint32_t kPruneStepTransactions = 64;

// One pass over the store: removes every transaction whose last event is before
// beforeSeconds, step by step, adding each step to counters. Returns early (false)
// when stop becomes true. Throws std::runtime_error when the store fails.
bool prunePass(StoreMaintenance& store, uint32_t beforeSeconds, PruneCounters& counters, const bool& stop,
               std::mutex& stopMutex);

// A server's retention: a thread with a connection of its own that prunes what is
// older than the retention, at start and then every interval.
class RetentionPruner {
 public:
  RetentionPruner(std::unique_ptr<StoreMaintenance> store, uint32_t retentionSeconds, PruneCounters& counters,
                  std::chrono::seconds interval = std::chrono::seconds(60));
  ~RetentionPruner();  // stops between two steps, and joins
  RetentionPruner(const RetentionPruner&) = delete;
  RetentionPruner& operator=(const RetentionPruner&) = delete;

 private:
  void run();
  std::unique_ptr<StoreMaintenance> store_;
  uint32_t retention_;
  PruneCounters& counters_;
  std::chrono::seconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace trelmon::tt
