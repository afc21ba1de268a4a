// The server's summary writer: a thread with a store connection of its own that
// stores what lets every reader answer the flows page without reading every
// transaction (StoreMaintenance::storeSummaries), at start and then every interval,
// so that ingest never waits for it and no reader works it out again.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "ttstore/store.h"

namespace trelmon::tt {

class SummaryWriter {
 public:
  SummaryWriter(std::unique_ptr<StoreMaintenance> store,
                std::chrono::seconds interval = std::chrono::seconds(60));
  ~SummaryWriter();  // interrupts a pass under way, and joins
  SummaryWriter(const SummaryWriter&) = delete;
  SummaryWriter& operator=(const SummaryWriter&) = delete;

 private:
  void run();
  bool stopping();
  std::unique_ptr<StoreMaintenance> store_;
  std::chrono::seconds interval_;
  std::mutex mutex_;  // guards stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // started last, once the rest is set
};

}  // namespace trelmon::tt
