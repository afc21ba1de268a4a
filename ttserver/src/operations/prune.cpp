// Pruning passes, and the server's retention thread.
#include "operations/prune.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace trelmon::tt {
namespace {

// After a step the pruner waits at least this long, and at least as long as the step
// held the store, so a writer waiting for the lock gets it well within its patience.
constexpr auto kMinPause = std::chrono::milliseconds(5);
// A step should hold the write lock about this long: the number of transactions a
// step removes halves after a longer step and doubles after a much shorter one.
constexpr auto kStepTarget = std::chrono::milliseconds(20);
constexpr uint32_t kMaxStepTransactions = 1024;

}  // namespace

bool prunePass(StoreMaintenance& store, uint32_t beforeSeconds, PruneCounters& counters, const bool& stop,
               std::mutex& stopMutex) {
  PruneCursor cursor;
  uint32_t perStep = kPruneStepTransactions;
  while (!cursor.done) {
    {
      std::lock_guard<std::mutex> lock(stopMutex);
      if (stop) return false;
    }
    PruneStep step = store.pruneStep(beforeSeconds, cursor, perStep);
    counters.transactions += step.transactions;
    counters.events += step.events;
    // Sized by how long the write held the store (time spent waiting for a busy
    // writer says nothing of the step's own size).
    const std::chrono::duration<double, std::milli> held(step.writeMs);
    if (held > kStepTarget && perStep > 1) perStep /= 2;
    if (held < kStepTarget / 4 && step.transactions == perStep && perStep < kMaxStepTransactions) perStep *= 2;
    if (!cursor.done)
      std::this_thread::sleep_for(std::max<std::chrono::duration<double, std::milli>>(kMinPause, held));
  }
  ++counters.passes;
  return true;
}

RetentionPruner::RetentionPruner(std::unique_ptr<StoreMaintenance> store, uint32_t retentionSeconds, PruneCounters& counters,
                                 std::chrono::seconds interval)
    : store_(std::move(store)), retention_(retentionSeconds), counters_(counters), interval_(interval) {
  thread_ = std::thread([this] { run(); });
}

RetentionPruner::~RetentionPruner() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void RetentionPruner::run() {
  for (;;) {
    const auto now = static_cast<int64_t>(std::time(nullptr));
    const uint32_t before = static_cast<uint32_t>(std::clamp<int64_t>(now - retention_, 0, UINT32_MAX));
    const uint64_t transactions = counters_.transactions, events = counters_.events;
    try {
      if (!prunePass(*store_, before, counters_, stop_, mutex_)) return;
      if (counters_.transactions != transactions)
        std::fprintf(stderr, "ttserver: retention pruned %llu transactions (%llu events)\n",
                     static_cast<unsigned long long>(counters_.transactions - transactions),
                     static_cast<unsigned long long>(counters_.events - events));
    } catch (const std::exception& e) {
      // The server goes on storing; the next pass tries again.
      std::fprintf(stderr, "ttserver: retention: %s\n", e.what());
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, interval_, [this] { return stop_; })) return;
  }
}

}  // namespace trelmon::tt
