// Measures the logger: what a suppressed debug call and a TraceScope cost with trace
// off and level ERROR, on one thread and on two at once, and what a written
// (flushed) line costs against fprintf+fflush of the same text.
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "binding/ThreadLibrary.h"
#include "support/Logger.h"

using namespace trelmon::domains::mb::userexit;

namespace {

const char kClassLabel[] = "class trelmon::domains::mb::userexit::ConfigManager";

// CPU time of the calling thread in nanoseconds: what the calls cost the thread,
// not how long the (shared, busy) machine let it wait.
double threadNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Nanoseconds of thread CPU time per call of body(i) over count calls, on each of
// threads threads released together; the slowest thread's figure, best of rounds.
template <typename Body>
double perCall(int threads, long count, const Body& body, int rounds = 5) {
  double best = 1e300;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> results(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    std::atomic<int> ready{0};
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < threads) std::this_thread::yield();
        double start = threadNanos();
        for (long i = 0; i < count; ++i) body(i);
        results[static_cast<size_t>(t)] = (threadNanos() - start) / static_cast<double>(count);
      });
    }
    for (auto& worker : workers) worker.join();
    best = std::min(best, *std::max_element(results.begin(), results.end()));
  }
  return best;
}

std::string buildDir() {
  if (const char* dir = std::getenv("TRELMON_BUILD_DIR")) return dir;
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : exe.parent_path().parent_path().string();
}

}  // namespace

int main() {
  ThreadLibrary::bind(buildDir());
  std::printf("thread library: %s\n", ThreadLibrary::loadCount() > 0 ? "bound" : "NOT bound (locks do nothing)");
  char pattern[] = "/tmp/logger-bench-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (dir == nullptr) return 1;
  const std::string file = std::string(dir) + "/bench.log";

  // Suppressed calls: level ERROR, trace off.
  Logger::init(file, LogLevel::Error, false, 1000000, 3);
  const long quiet = 20000000;
  auto debug = [](long i) { Logger::debug("Bench::run", "value %ld", i); };
  auto scope = [](long) { TraceScope trace(kClassLabel, "getLogFile"); };
  double debug1 = perCall(1, quiet, debug);
  double debug2 = perCall(2, quiet, debug);
  double scope1 = perCall(1, quiet, scope);
  double scope2 = perCall(2, quiet, scope);
  std::printf("suppressed debug:   1 thread %6.2f ns/call, 2 threads %6.2f ns/call (x%.2f)\n", debug1,
              debug2, debug2 / debug1);
  std::printf("TraceScope (off):   1 thread %6.2f ns/call, 2 threads %6.2f ns/call (x%.2f)\n", scope1,
              scope2, scope2 / scope1);

  // Written lines against a bare fprintf+fflush of the same text.
  const long lines = 100000;
  const std::string sample =
      "2026-01-01 12:00:00.000 0x00001234 0x00005678 INFO TTEventWriter::initTT: connected to "
      "tcp:127.0.0.1:5455 [rc=0]\n";
  std::string baselineFile = std::string(dir) + "/baseline.log";
  FILE* out = std::fopen(baselineFile.c_str(), "a+");
  double bare = perCall(1, lines, [&](long) {
    std::fprintf(out, "%s", sample.c_str());
    std::fflush(out);
  });
  std::fclose(out);
  auto written = [](long) {
    Logger::info("TTEventWriter::initTT", "connected to %s [rc=%d]", "tcp:127.0.0.1:5455", 0);
  };
  Logger::init(file, LogLevel::Info, false, 0, 3);
  double noLimit = perCall(1, lines, written);
  Logger::init(file, LogLevel::Info, false, 0xFFFFFFFFu, 3);  // size checked at every line, never reached
  double withLimit = perCall(1, lines, written);
  Logger::shutdown();
  std::printf("fprintf+fflush:     %8.1f ns/line (baseline)\n", bare);
  std::printf("written line:       %8.1f ns/line (x%.2f), limit 0\n", noLimit, noLimit / bare);
  std::printf("written line:       %8.1f ns/line (x%.2f), with a size limit\n", withLimit, withLimit / bare);

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
