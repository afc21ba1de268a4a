// Events per second from the tracking library into one PostgreSQL database until
// every event is acknowledged (committed): two senders through one ttserver, and one
// sender each through two ttservers; against a bare binary COPY of the same rows into
// the same table in batches of the same size, on one connection: the ceiling.
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "pg_server.h"
#include "store/common/row_assembly.h"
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

constexpr int kSenders = 2;
constexpr size_t kBatch = 8192;  // the server's largest batch

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// kSenders senders, each sending its share of events to addresses[i % count]; the
// events per second until every sender has all of its events acknowledged.
double deliver(const std::vector<std::string>& addresses, const std::vector<Event>& events, bool& allAcked) {
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  auto start = Clock::now();
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      ConnectionSettings s{};
      s.server = addresses[static_cast<size_t>(t) % addresses.size()].c_str();
      s.connect_timeout = 5000;
      s.connect_retry_interval = 100;
      s.queue_size = 1000;
      if (WOKA_init(&s) != 0) {
        ++failures;
        return;
      }
      for (size_t i = static_cast<size_t>(t); i < events.size(); i += kSenders) {
        RecordHolder holder(events[i]);
        if (!trelmon::testing::trackUntilAccepted([&] { return WOKA_track(&s, &holder.record()); })) {
          ++failures;
          break;
        }
      }
      if (WOKA_shutdown(&s) != 0) ++failures;
    });
  }
  for (auto& th : senders) th.join();
  allAcked = failures.load() == 0;
  return static_cast<double>(events.size()) / seconds(Clock::now() - start);
}

// The binary COPY form of the staging rows, written out by hand as a bulk loader would.
struct CopyBuffer {
  std::string buf{"PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19};
  void be(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) buf += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  void int4(int32_t v) { be(4, 4), be(static_cast<uint32_t>(v), 4); }
  void int8(int64_t v) { be(8, 4), be(static_cast<uint64_t>(v), 8); }
  void bytes(const std::string& s) {
    if (s.empty()) return be(0xFFFFFFFFu, 4);
    be(s.size(), 4);
    buf += s;
  }
};

bool ok(PGresult* r) {
  ExecStatusType st = PQresultStatus(r);
  bool good = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_COPY_IN;
  if (!good) std::fprintf(stderr, "pgstore_bench: %s", PQresultErrorMessage(r));
  PQclear(r);
  return good;
}

// The same rows into the same table (made by the store), by COPY in batches of kBatch.
double bareCopyRate(const std::string& uri, const std::vector<Event>& events) {
  openPostgresStore(uri);
  PGconn* c = PQconnectdb(uri.c_str());
  if (PQstatus(c) != CONNECTION_OK) return 0;
  auto start = Clock::now();
  for (size_t from = 0; from < events.size(); from += kBatch) {
    size_t to = std::min(events.size(), from + kBatch);
    CopyBuffer copy;
    for (size_t i = from; i < to; ++i) {
      const Event& e = events[i];
      copy.be(16, 2);
      copy.bytes(std::string(16, 'b'));
      copy.int8(static_cast<int64_t>(i + 1));
      copy.bytes(flowIdOf(e));
      copy.int4(e.type);
      copy.int8(e.seconds);
      copy.int8(e.fraction);
      copy.int4(e.blocked);
      copy.int4(e.horizontalCallerType);
      copy.int4(e.verticalCallerType);
      copy.bytes(e.transactionId);
      copy.bytes(e.horizontalLinkId);
      copy.bytes(e.verticalLinkId);
      copy.bytes(encodeEventLists(e));
      copy.bytes(valueOf(e.horizontalStitchIds, "MessageID"));
      copy.bytes(valueOf(e.horizontalStitchIds, "ZKMBID"));
      copy.bytes(sfidOf(e));
    }
    copy.be(0xFFFF, 2);
    if (!ok(PQexec(c, "BEGIN")) ||
        !ok(PQexec(c, "COPY events(session_id,seq,flow_id,type,seconds,fraction,blocked,h_caller,v_caller,"
                      "transaction_id,h_link,v_link,lists,message_id,zkmbid,sfid) FROM STDIN (FORMAT binary)")) ||
        PQputCopyData(c, copy.buf.data(), static_cast<int>(copy.buf.size())) != 1 || PQputCopyEnd(c, nullptr) != 1 ||
        !ok(PQgetResult(c)) || !ok(PQexec(c, "COMMIT"))) {
      PQfinish(c);
      return 0;
    }
    while (PGresult* r = PQgetResult(c)) PQclear(r);
  }
  double rate = static_cast<double>(events.size()) / seconds(Clock::now() - start);
  PQfinish(c);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200000;
  TempRoot root;
  PgServer pg;
  if (!pg.start()) {
    std::fprintf(stderr, "pgstore_bench: %s\n", pg.why().c_str());
    return 1;
  }
  std::vector<Event> events;
  events.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) events.push_back(sampleEvent(i));

  double rates[2] = {0, 0};
  bool acked[2] = {false, false};
  uint64_t stored[2] = {0, 0};
  for (int servers = 1; servers <= 2; ++servers) {
    std::string db = "through" + std::to_string(servers);
    if (!pg.createDatabase(db)) {
      std::fprintf(stderr, "pgstore_bench: %s\n", pg.why().c_str());
      return 1;
    }
    std::vector<std::unique_ptr<ServerProcess>> running;
    std::vector<std::string> addresses;
    for (int i = 0; i < servers; ++i) {
      running.push_back(std::make_unique<ServerProcess>(pg.uri(db)));
      if (!running.back()->start()) {
        std::fprintf(stderr, "pgstore_bench: ttserver did not start: %s\n", running.back()->startLine().c_str());
        return 1;
      }
      addresses.push_back(running.back()->address());
    }
    rates[servers - 1] = deliver(addresses, events, acked[servers - 1]);
    for (auto& s : running) s->stop(SIGTERM);
    std::string n;
    if (pg.query("SELECT count(*) FROM events", n, db)) stored[servers - 1] = std::stoull(n);
  }
  if (!pg.createDatabase("bare")) return 1;
  double ceiling = bareCopyRate(pg.uri("bare"), events);

  std::printf("PostgreSQL store (server with fsync=off), %d events from %d senders, batches up to %zu:\n", count,
              kSenders, kBatch);
  for (int i = 0; i < 2; ++i) {
    std::printf("  through %d ttserver%s: %.0f events/s (all acknowledged: %s, stored %llu)\n", i + 1,
                i == 0 ? "" : "s", rates[i], acked[i] ? "yes" : "no", static_cast<unsigned long long>(stored[i]));
  }
  std::printf("ceiling: bare binary COPY of the same rows, one connection: %.0f events/s\n", ceiling);
  std::printf("ratio one ttserver/ceiling: %.2f\n", ceiling > 0 ? rates[0] / ceiling : 0.0);
  std::printf("ratio two ttservers/ceiling: %.2f\n", ceiling > 0 ? rates[1] / ceiling : 0.0);
  std::printf("ratio two ttservers/one ttserver: %.2f\n", rates[0] > 0 ? rates[1] / rates[0] : 0.0);
  bool whole = acked[0] && acked[1] && stored[0] == static_cast<uint64_t>(count) &&
               stored[1] == static_cast<uint64_t>(count) && ceiling > 0;
  return whole ? 0 : 1;
}
