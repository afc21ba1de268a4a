// The progress line of ttserver prune, redrawn in place with a carriage return.
#include "commands/prune_progress.h"

#include <unistd.h>

namespace trelmon::tt {

// The ticker thread starts only when out is a terminal, so redirected output gets no
// carriage-return lines. thread_ is declared last, so every member run reads exists before the
// thread starts.
PruneProgress::PruneProgress(const PruneCounters& counters, std::FILE* out)
    : counters_(counters), out_(out), started_(std::chrono::steady_clock::now()) {
  if (::isatty(::fileno(out))) thread_ = std::thread([this] { run(); });
}

PruneProgress::~PruneProgress() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // stop_ is set under the mutex so that run's wait predicate cannot miss it between checking it
    // and going back to sleep.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  std::fprintf(out_, "\r\033[K");  // the summary line takes its place
  std::fflush(out_);
}

double PruneProgress::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

void PruneProgress::show() {
  std::fprintf(out_, "\r\033[Kttserver prune: %llu transactions (%llu events) removed so far, %.0f s",
               static_cast<unsigned long long>(counters_.transactions.load()),
               static_cast<unsigned long long>(counters_.events.load()), seconds());
  std::fflush(out_);
}

// run holds the lock except while it waits. A timeout redraws the line, and the predicate ends the
// loop once stop_ is set.
void PruneProgress::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  do {
    show();
  } while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; }));
}

}  // namespace trelmon::tt
