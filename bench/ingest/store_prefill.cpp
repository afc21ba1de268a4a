// store_prefill: makes a SQLite store holding N of the plug-in's events, written
// directly as sealed blocks, and keeps it: a large store for runs that need one (a
// slow server's run, a store's growth) in a fraction of the time that sending the
// events through ttserver would take.
//
// usage: store_prefill [--events N] [--jobs N] DIR
//   --events N  events in the store (default 10000000): copies, under fresh
//               identifiers, of the events one brokersim run over the examples makes
//   --jobs N    blocks made at once, each by a process of its own (default: one per core)
//   DIR         the store to make (a directory); it must not exist yet
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "prefill.h"
#include "recording.h"
#include "temp_root.h"
#include "ttstore/store.h"

namespace {

// User and system CPU seconds of the children waited for so far.
double childrenCpuSeconds() {
  struct rusage children {};
  ::getrusage(RUSAGE_CHILDREN, &children);
  auto secondsOf = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secondsOf(children.ru_utime) + secondsOf(children.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  long events = 10000000;
  long jobs = static_cast<long>(ingest::prefillJobs());
  std::string db;
  bool usable = true;
  for (int i = 1; i < argc && usable; ++i) {
    if (std::strcmp(argv[i], "--events") == 0 && i + 1 < argc) {
      char* end = nullptr;
      events = std::strtol(argv[++i], &end, 10);
      usable = *end == '\0' && events >= 1;
    } else if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc) {
      char* end = nullptr;
      jobs = std::strtol(argv[++i], &end, 10);
      usable = *end == '\0' && jobs >= 1 && jobs <= 64;
    } else if (argv[i][0] != '-' && db.empty()) {
      db = argv[i];
    } else {
      usable = false;
    }
  }
  if (!usable || db.empty()) {
    std::fprintf(stderr, "usage: store_prefill [--events N (1 or more)] [--jobs N (1 to 64)] DIR\n");
    return 2;
  }
  std::error_code ec;
  if (std::filesystem::exists(db, ec)) {
    std::fprintf(stderr, "store_prefill: %s exists; give a path that does not\n", db.c_str());
    return 1;
  }
  trelmon::testing::TempRoot work;  // the recording's server, installation and store
  const char* sourceEnv = std::getenv("TRELMON_SOURCE_DIR");
  const std::string source = sourceEnv != nullptr ? sourceEnv : TRELMON_SOURCE_DIR_DEFAULT;
  std::string why;
  const auto sample = ingest::recordPluginEvents(trelmon::testing::build_dir(), source, work.path(), 1000, why);
  if (sample.empty()) {
    std::fprintf(stderr, "store_prefill: recording failed: %s\n", why.c_str());
    return 1;
  }
  const double cpuBefore = childrenCpuSeconds();  // the recording's processes
  const auto start = std::chrono::steady_clock::now();
  const size_t blockEvents = trelmon::tt::blockStoreOptions().blockEvents;
  try {
    ingest::prefill(db, sample, static_cast<size_t>(events), 1000000, blockEvents, static_cast<unsigned>(jobs));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_prefill: %s\n", e.what());
    return 1;
  }
  const uint64_t stored = ingest::eventRows(db);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The CPU of the processes that made the blocks (the machine's other work is not in it).
  const double cpu = childrenCpuSeconds() - cpuBefore;
  std::printf("store_prefill: %s holds %llu events (copies of %zu recorded ones, sealed blocks of %zu, %ld at "
              "once) in %.1f s: %.0f events/s; the blocks' makers used %.0f s of CPU, %.1f us per event\n",
              db.c_str(), static_cast<unsigned long long>(stored), sample.size(), blockEvents, jobs, took,
              static_cast<double>(stored) / took, cpu, cpu * 1e6 / static_cast<double>(stored));
  return stored == static_cast<uint64_t>(events) ? 0 : 1;
}
