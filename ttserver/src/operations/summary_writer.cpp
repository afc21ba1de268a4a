// The server's summary writer thread.
#include "operations/summary_writer.h"

#include <cstdio>

namespace trelmon::tt {

SummaryWriter::SummaryWriter(std::unique_ptr<StoreMaintenance> store, std::chrono::seconds interval)
    : store_(std::move(store)), interval_(interval) {
  // The thread starts in the constructor body, after every member is initialised, because run()
  // uses store_, mutex_, wake_ and interval_.
  thread_ = std::thread([this] { run(); });
}

SummaryWriter::~SummaryWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // stop_ is set under the lock so that run()'s wait predicate sees it. Interrupting the store
  // cuts short a pass that is running, and the notify wakes a thread that is waiting. The join
  // then ensures the thread has finished before the members are destroyed.
  store_->interruptSummaries();  // a day's fold may take seconds
  wake_.notify_all();
  thread_.join();
}

bool SummaryWriter::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

void SummaryWriter::run() {
  for (;;) {
    try {
      const auto start = std::chrono::steady_clock::now();
      // storeSummaries polls the callback to learn of a stop. A line is logged only when it stored
      // something.
      if (const uint64_t stored = store_->storeSummaries([this] { return stopping(); }); stored != 0)
        std::fprintf(stderr, "ttserver: stored the summaries of %llu closed days in %.1f s\n",
                     static_cast<unsigned long long>(stored),
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    } catch (const std::exception& e) {
      // Readers fold what has no summary; the next pass tries again.
      if (stopping()) return;
      std::fprintf(stderr, "ttserver: summaries: %s\n", e.what());
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate handles spurious wakeups. A true result means stop_ was set, and the thread
    // ends; a timeout after interval_ starts the next pass.
    if (wake_.wait_for(lock, interval_, [this] { return stop_; })) return;
  }
}

}  // namespace trelmon::tt
