// Events per second from the tracking library into ttserver until every event is
// acknowledged (committed), ttserver's peak memory, and the events per second of a
// bare SQLite insert loop writing the same rows: the ceiling.
#include <chrono>
#include <cstdio>
#include <fstream>

#include "bare_rows.h"
#include "process_stats.h"
#include "server_process.h"
#include "temp_root.h"
#include "tt_samples.h"
#include "tracking/tracking_api.h"
#include "ttstore/store.h"
#include "ttwire.h"
#include "waiting.h"

using namespace trelmon::testing;
using namespace trelmon::tt;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The same rows straight into SQLite, in the store's own layout and pragmas; batch is
// the rows per commit.
double bareInsertRate(const std::string& path, const std::vector<Event>& events, size_t batch) {
  ingest::BareWriter writer(path);
  auto start = Clock::now();
  writer.write(events, batch);
  return static_cast<double>(events.size()) / seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 300000;
  const uint16_t queue = argc > 2 ? static_cast<uint16_t>(std::atoi(argv[2])) : 1000;
  TempRoot root;
  std::vector<Event> events;
  events.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) events.push_back(sampleEvent(i));

  std::string db = root.path() + "/events.db";
  ServerProcess server(db);
  if (!server.start()) {
    std::fprintf(stderr, "delivery_bench: ttserver did not start: %s\n", server.startLine().c_str());
    return 1;
  }
  std::string address = server.address();
  ConnectionSettings s{};
  s.server = address.c_str();
  s.connect_timeout = 5000;
  s.connect_retry_interval = 100;
  s.queue_size = queue;
  if (WOKA_init(&s) != 0) return 1;
  int refused = 0;
  auto start = Clock::now();
  for (const Event& e : events) {
    RecordHolder holder(e);
    if (!trelmon::testing::trackUntilAccepted([&] { return WOKA_track(&s, &holder.record()); },
                                              &refused)) {
      std::fprintf(stderr, "delivery_bench: the tracking library refused an event for too long\n");
      return 1;
    }
  }
  int closed = WOKA_shutdown(&s);  // returns once every event is acknowledged
  double deliveryRate = static_cast<double>(count) / seconds(Clock::now() - start);
  long hwm = vmHwmKb(server.pid());
  server.stop(SIGTERM);

  auto store = openSqliteStore(db);
  uint64_t stored = 0;
  for (const TransactionSummary& t : store->listTransactions({})) stored += t.eventCount;
  store.reset();

  double ceiling = bareInsertRate(root.path() + "/bare.db", events, 8192);
  // One client never has more than queue_size events unacknowledged, so no commit of
  // its events can be larger: the same loop committing that many rows at a time.
  double windowCeiling = bareInsertRate(root.path() + "/bare-window.db", events, queue > 0 ? queue : 1);
  std::printf("delivery: %d events, queue_size %u: %.0f events/s (all acknowledged: %s, stored %llu, lost %lld, "
              "refused-and-retried %d)\n",
              count, queue, deliveryRate, closed == 0 ? "yes" : "no", static_cast<unsigned long long>(stored),
              static_cast<long long>(count) - static_cast<long long>(stored), refused);
  std::printf("ceiling: bare SQLite insert loop of the same rows: %.0f events/s\n", ceiling);
  std::printf("ratio delivery/ceiling: %.2f\n", deliveryRate / ceiling);
  std::printf("bare SQLite insert loop committing every %u rows: %.0f events/s (ratio delivery/that: %.2f)\n",
              queue, windowCeiling, deliveryRate / windowCeiling);
  std::printf("ttserver peak memory (VmHWM): %ld kB\n", hwm);
  return stored == static_cast<uint64_t>(count) && closed == 0 ? 0 : 1;
}
