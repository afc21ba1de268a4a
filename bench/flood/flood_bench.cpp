// The round trip of a well-formed client (one event tracked, then waited for until the
// server acknowledges it) while 20,000 garbage connections arrive from another address,
// against the same round trips on a quiet server measured in the same run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "server_process.h"
#include "temp_root.h"
#include "tracking/tracking_api.h"
#include "tt_samples.h"
#include "ttwire.h"
#include "waiting.h"

using namespace trelmon::testing;
using namespace trelmon::tt;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kGarbage = 20000;
constexpr int kFloodThreads = 2;

// Garbage connections from 127.0.0.2 until count are made or stop is set.
void flood(int port, std::atomic<int>& made, const std::atomic<bool>& stop) {
  const std::string garbage("\x02\x00\x00\x00\x09\x02", 6);
  while (!stop.load() && made.load() < kGarbage) {
    int fd = rawConnect(port, "127.0.0.2");
    if (fd < 0) continue;
    ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    ::close(fd);
    ++made;
  }
}

// Round trips in microseconds, sorted; empty when an event was not acknowledged in time.
std::vector<double> roundTrips(ConnectionSettings& s, int count, int firstSeq) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    TrackingCounts before{};
    WOKA_counts(&before);
    RecordHolder holder(sampleEvent(firstSeq + i));
    const auto start = Clock::now();
    if (WOKA_track(&s, &holder.record()) != 0) return {};
    const bool acked = eventually(
        [&] {
          TrackingCounts now{};
          WOKA_counts(&now);
          return now.acknowledged > before.acknowledged;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(0));
    if (!acked) return {};
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(out.begin(), out.end());
  return out;
}

double at(const std::vector<double>& sorted, double q) { return sorted[static_cast<size_t>(q * (sorted.size() - 1))]; }

struct Run {
  std::vector<double> quiet, flooded;
  int made = 0;
  double floodSeconds = 0;
};

// Round trips on a quiet server started with options, then during the flood.
bool measure(const std::vector<std::string>& options, int samples, Run& run) {
  TempRoot root;
  ServerProcess server(root.path() + "/events.db");
  server.configure("tcp", options, root.path() + "/server.err");
  if (!server.start()) {
    std::fprintf(stderr, "flood_bench: ttserver did not start: %s\n", server.startLine().c_str());
    return false;
  }
  const std::string address = server.address();
  ConnectionSettings s = senderSettings(address, 50);
  if (WOKA_init(&s) != 0) return false;
  run.quiet = roundTrips(s, samples, 0);
  std::atomic<int> made{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> flooders;
  const auto floodStart = Clock::now();
  for (int t = 0; t < kFloodThreads; ++t) flooders.emplace_back(flood, server.port(), std::ref(made), std::cref(stop));
  eventually([&] { return made.load() >= 1000; });
  // Round trips for as long as the flood lasts, at least the samples asked for.
  while (run.flooded.size() < static_cast<size_t>(samples) || made.load() < kGarbage) {
    std::vector<double> more = roundTrips(s, 50, samples + static_cast<int>(run.flooded.size()));
    if (more.empty()) break;
    run.flooded.insert(run.flooded.end(), more.begin(), more.end());
  }
  stop = true;
  for (auto& t : flooders) t.join();
  run.floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
  run.made = made.load();
  const int closed = WOKA_shutdown(&s);
  server.stop(SIGTERM);
  std::sort(run.flooded.begin(), run.flooded.end());
  if (run.quiet.empty() || run.flooded.empty() || closed != 0) {
    std::fprintf(stderr, "flood_bench: an event was not acknowledged (close %d)\n", closed);
    return false;
  }
  return true;
}

void report(const char* name, const Run& r) {
  std::printf("%s: %d garbage connections from 127.0.0.2 in %.1f s (%.0f/s)\n", name, r.made, r.floodSeconds,
              r.made / r.floodSeconds);
  std::printf("  quiet: %zu round trips, p50 %.0f us, p99 %.0f us\n", r.quiet.size(), at(r.quiet, 0.5),
              at(r.quiet, 0.99));
  std::printf("  during the flood: %zu round trips, p50 %.0f us, p99 %.0f us\n", r.flooded.size(),
              at(r.flooded, 0.5), at(r.flooded, 0.99));
  std::printf("  ratio flood/quiet: p50 %.2f, p99 %.2f\n", at(r.flooded, 0.5) / at(r.quiet, 0.5),
              at(r.flooded, 0.99) / at(r.quiet, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 500;
  Run limited, unlimited;
  if (!measure({}, samples, limited) || !measure({"--peer-faults", "0"}, samples, unlimited)) return 1;
  report("default peer limits (the flooder is shut out)", limited);
  report("without a bad-frame limit (every garbage frame recorded)", unlimited);
  return 0;
}
