// export_bench: `ttserver export --format jsonl` over a store of many events into
// /dev/null (events per second, peak memory of the process) against a bare SQLite
// loop reading the same rows in the same order (the baseline, same run); then the
// longest batch commit of a writer while `prunePass` removes a fiftieth of the store beside
// it, against the longest without the prune.
//
// usage: export_bench [--events N]   (default 1000000)
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "process_stats.h"
#include "operations/prune.h"
#include "temp_root.h"
#include "tt_samples.h"
#include "ttstore/store.h"

using namespace trelmon::testing;
namespace tt = trelmon::tt;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

tt::SessionId sessionOf(uint8_t tag) {
  tt::SessionId s{};
  s.fill(tag);
  return s;
}

// count sample events (ten to a transaction) from index first, at an age of
// ageSeconds before their usual time, as session tag's seqs from 1 on.
void fill(tt::Store& store, int first, int count, uint32_t ageSeconds, uint8_t tag) {
  std::vector<tt::IncomingEvent> batch;
  for (int i = first; i < first + count; ++i) {
    tt::Event e = sampleEvent(i);
    e.seconds -= ageSeconds;
    batch.push_back({sessionOf(tag), static_cast<uint64_t>(i - first + 1), std::move(e)});
    if (batch.size() == 10000) {
      store.insertBatch(batch);
      batch.clear();
    }
  }
  if (!batch.empty()) store.insertBatch(batch);
}

struct Export {
  double seconds = 0;
  double cpuSeconds = 0;  // user and system
  long peakKb = 0;
  int code = -1;
};

double cpuSecondsOf(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Export runExport(const std::string& db) {
  const std::string exe = build_dir() + "/bin/ttserver";
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(exe.c_str(), exe.c_str(), "export", "--db", db.c_str(), "--format", "jsonl", (char*)nullptr);
    ::_exit(127);
  }
  Export e;
  int status = 0;
  rusage usage{};
  // The peak of the program itself, read while it runs (it only grows): the child's
  // rusage would count the pages it shared with this process before its exec.
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid && WIFEXITED(status)) e.code = WEXITSTATUS(status);
    if (done != 0) break;
    e.peakKb = std::max(e.peakKb, vmHwmKb(pid));
    ::usleep(2000);
  }
  e.seconds = seconds(Clock::now() - start);
  e.cpuSeconds = cpuSecondsOf(usage);
  return e;
}

// The baseline: the same rows, in the same order, every column read, nothing made of
// them. Its wall time; its CPU time in cpu.
double bareRead(const std::string& db, uint64_t& rows, double& cpu) {
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  sqlite3* h = nullptr;
  sqlite3_open_v2((db + "/000001.block").c_str(), &h, SQLITE_OPEN_READONLY, nullptr);  // its one block
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(h,
                     "SELECT e.id, e.type, e.seconds, e.fraction, e.blocked, e.h_caller, e.v_caller, e.transaction_id, "
                     "e.h_link, e.v_link, e.lists, t.flow_id FROM transactions t CROSS JOIN events e ON e.tx = t.tx "
                     "ORDER BY t.tx, e.id",
                     -1, &s, nullptr);
  uint64_t bytes = 0;
  rows = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    for (int c = 0; c < 12; ++c) bytes += static_cast<uint64_t>(sqlite3_column_bytes(s, c));
    ++rows;
  }
  sqlite3_finalize(s);
  sqlite3_close(h);
  if (bytes == 0) rows = 0;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  cpu = cpuSecondsOf(after) - cpuSecondsOf(before);
  return seconds(Clock::now() - start);
}

// The longest of a writer's 1000-event batches while running() holds (or for count
// batches), on a connection of its own.
double longestCommitMs(const std::string& db, uint8_t tag, const std::atomic<bool>& running, int minimum) {
  auto store = tt::openSqliteStore(db);
  double longest = 0;
  uint64_t seq = 1;
  for (int round = 0; running || round < minimum; ++round) {
    std::vector<tt::IncomingEvent> batch;
    for (int i = 0; i < 1000; ++i) batch.push_back({sessionOf(tag), seq, sampleEvent(static_cast<int>(50000000 + seq))}), ++seq;
    const auto start = Clock::now();
    store->insertBatch(batch);
    longest = std::max(longest, seconds(Clock::now() - start) * 1000);
  }
  return longest;
}

}  // namespace

int main(int argc, char** argv) {
  long events = 1000000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--events") == 0 && i + 1 < argc && std::atol(argv[i + 1]) > 0) {
      events = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: export_bench [--events N]\n");
      return 2;
    }
  }
  TempRoot root;
  const std::string db = root.path() + "/events.db";
  auto t = Clock::now();
  {
    auto store = tt::openSqliteStore(db);
    // The first fiftieth half a year older, for the prune below to remove.
    fill(*store, 0, static_cast<int>(events / 50), 200u * 86400, 1);
    fill(*store, static_cast<int>(events / 50), static_cast<int>(events - events / 50), 0, 2);
  }
  std::printf("export_bench: a store of %ld events built in %.1f s\n", events, seconds(Clock::now() - t));

  uint64_t rows = 0;
  double bareCpu = 0;
  const double bare = bareRead(db, rows, bareCpu);
  const Export ex = runExport(db);
  if (ex.code != 0 || rows != static_cast<uint64_t>(events)) {
    std::fprintf(stderr, "export_bench: export exited %d, bare loop read %llu rows\n", ex.code,
                 static_cast<unsigned long long>(rows));
    return 1;
  }
  // Other work on the machine stretches the wall time; the CPU time shows the cost.
  const double n = static_cast<double>(events);
  std::printf("  ttserver export --format jsonl > /dev/null: %9.0f events/s, %9.0f events per CPU second, "
              "peak %ld kB\n", n / ex.seconds, n / ex.cpuSeconds, ex.peakKb);
  std::printf("  bare SQLite loop reading the same rows:     %9.0f events/s, %9.0f events per CPU second\n",
              n / bare, n / bareCpu);
  std::printf("  ratio export/bare loop: %.2f (CPU: %.2f)\n", bare / ex.seconds, bareCpu / ex.cpuSeconds);

  // A writer alone, then the same writer while the old half is pruned.
  std::atomic<bool> running{false};
  const double alone = longestCommitMs(db, 3, running, 50);
  running = true;
  tt::PruneCounters counters;
  std::thread writer([&] { std::printf("  longest 1000-event commit while pruning: %.1f ms\n",
                                       longestCommitMs(db, 4, running, 1)); });
  t = Clock::now();
  {
    auto store = tt::openSqliteStore(db);
    std::mutex stopMutex;
    const bool stop = false;
    tt::prunePass(*store, 1700000000u, counters, stop, stopMutex);
  }
  const double pruneSeconds = seconds(Clock::now() - t);
  running = false;
  writer.join();
  std::printf("  longest 1000-event commit without a prune: %.1f ms\n", alone);
  std::printf("  prune removed %llu transactions (%llu events) in %.1f s (%.0f events/s, with its pauses)\n",
              static_cast<unsigned long long>(counters.transactions.load()),
              static_cast<unsigned long long>(counters.events.load()), pruneSeconds,
              static_cast<double>(counters.events.load()) / pruneSeconds);
  return 0;
}
