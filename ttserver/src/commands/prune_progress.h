// What a prune command shows while it runs: on a terminal, the transactions and events
// removed so far and the time taken, brought up to date every second on one line.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "ttstore/store.h"

namespace trelmon::tt {

class PruneProgress {
 public:
  // Shows counters on out while the object lives, when out is a terminal.
  PruneProgress(const PruneCounters& counters, std::FILE* out);
  ~PruneProgress();  // stops, and clears the progress line
  PruneProgress(const PruneProgress&) = delete;
  PruneProgress& operator=(const PruneProgress&) = delete;

  // Seconds since the object was made.
  double seconds() const;

 private:
  void run();
  void show();

  const PruneCounters& counters_;
  std::FILE* out_;
  const std::chrono::steady_clock::time_point started_;
  std::mutex mutex_;  // guards stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // last: started once the rest is made; none off a terminal
};

}  // namespace trelmon::tt
