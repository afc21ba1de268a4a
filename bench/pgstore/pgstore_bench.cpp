// Events per second from the tracking library into one PostgreSQL database until
// every event is acknowledged (committed): two senders through one ttserver, and one
// sender each through two ttservers, into an empty database; through one ttserver
// into a database prefilled with many rows (in earlier days, and earlier the same
// day); against a bare binary COPY of the same rows into the partitioned tables in
// batches of the same size, on one connection: the ceiling.
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "operations/prune.h"
#include "pg_server.h"
#include "store/common/row_assembly.h"
#include "store/postgres/pg_partitions.h"
#include "server_process.h"
#include "temp_root.h"
#include "tt_samples.h"
#include "tracking/tracking_api.h"
#include "ttstore/flow_digest.h"
#include "ttstore/store.h"
#include "ttwire.h"
#include "waiting.h"

using namespace trelmon::testing;
using namespace trelmon::tt;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSenders = 2;
constexpr size_t kBatch = 8192;  // the server's largest batch
// Each sender's queue_size: events it keeps unacknowledged (the plug-in's 1000 unless
// the third argument says otherwise). A server's batch holds at most what its senders
// have sent and not had acknowledged.
uint16_t senderQueue = 1000;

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
      s.queue_size = senderQueue;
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

// The binary COPY form of rows, written out by hand as a bulk loader would.
struct CopyBuffer {
  std::string buf{"PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19};
  void be(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) buf += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  void int2(int16_t v) { be(2, 4), be(static_cast<uint16_t>(v), 2); }
  void int4(int32_t v) { be(4, 4), be(static_cast<uint32_t>(v), 4); }
  void int8(int64_t v) { be(8, 4), be(static_cast<uint64_t>(v), 8); }
  void boolean(bool v) { be(1, 4), be(v ? 1 : 0, 1); }
  void bytes(std::string_view s) {
    if (s.empty()) return be(0xFFFFFFFFu, 4);
    be(s.size(), 4);
    buf.append(s.data(), s.size());
  }
  void end() { be(0xFFFF, 2); }
};

bool ok(PGresult* r) {
  ExecStatusType st = PQresultStatus(r);
  bool good = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_COPY_IN;
  if (!good) std::fprintf(stderr, "pgstore_bench: %s", PQresultErrorMessage(r));
  PQclear(r);
  return good;
}

bool copyInto(PGconn* c, const char* copySql, CopyBuffer& copy) {
  copy.end();
  if (!ok(PQexec(c, copySql)) || PQputCopyData(c, copy.buf.data(), static_cast<int>(copy.buf.size())) != 1 ||
      PQputCopyEnd(c, nullptr) != 1 || !ok(PQgetResult(c)))
    return false;
  while (PGresult* r = PQgetResult(c)) PQclear(r);
  return true;
}

// One transaction's rows of a batch, as the store keeps its share.
struct Share {
  int64_t first = 0, last = 0, count = 0;
  std::string name, group, server, component, queueManager;
};

// The rows the store writes for these events (events, one share per transaction, one
// link per identifier and transaction), by COPY into the partitioned tables, in
// batches of kBatch, each one transaction on one connection: the ceiling.
double bareCopyRate(const std::string& uri, const std::vector<Event>& events) {
  {
    // The store makes the schema and the day's partitions.
    auto store = openPostgresStore(uri);
    store->insertBatch({IncomingEvent{SessionId{}, 1, events.front()}});
  }
  PGconn* c = PQconnectdb(uri.c_str());
  if (PQstatus(c) != CONNECTION_OK) return 0;
  auto start = Clock::now();
  for (size_t from = 0; from < events.size(); from += kBatch) {
    size_t to = std::min(events.size(), from + kBatch);
    CopyBuffer rows, shares, links;
    std::map<std::string, Share> byFlow;
    for (size_t i = from; i < to; ++i) {
      const Event& e = events[i];
      const std::string flow = flowIdOf(e);
      rows.be(14, 2);
      rows.int8(static_cast<int64_t>(i + 2));
      rows.bytes(std::string(16, 'b'));
      rows.int8(static_cast<int64_t>(i + 2));
      rows.bytes(flow);
      rows.int4(e.type);
      rows.int8(e.seconds);
      rows.int8(e.fraction);
      rows.int4(e.blocked);
      rows.int4(e.horizontalCallerType);
      rows.int4(e.verticalCallerType);
      rows.bytes(e.transactionId);
      rows.bytes(e.horizontalLinkId);
      rows.bytes(e.verticalLinkId);
      rows.bytes(encodeEventLists(e));
      Share& s = byFlow[flow];
      if (s.count++ == 0) {
        s.first = e.seconds;
        s.name = valueOf(e.verticalContext, "TransactionName");
        s.group = valueOf(e.verticalContext, "ApplicationName");
        s.server = valueOf(e.verticalContext, "ServerName");
        s.component = valueOf(e.verticalContext, "ComponentName");
        s.queueManager = valueOf(e.horizontalStitchIds, "QueueManagerName");
      }
      s.last = e.seconds;
      const auto values = linkValues(e);
      for (int16_t kind = 0; kind < 3; ++kind) {
        if (values[static_cast<size_t>(kind)].empty()) continue;
        links.be(6, 2);
        links.int2(kind);
        links.bytes(values[static_cast<size_t>(kind)]);
        links.bytes(flow);
        links.int8(e.seconds);
        links.int8(e.fraction);
        links.int8(static_cast<int64_t>(i + 2));
      }
    }
    for (const auto& [flow, s] : byFlow) {
      shares.be(14, 2);
      shares.bytes(flow);
      shares.bytes(std::string(16, 'b'));
      shares.int8(s.first);
      shares.int8(0);
      shares.int8(s.last);
      shares.int8(0);
      shares.int8(s.count);
      shares.boolean(false);
      for (const std::string* v : {&s.name, &s.group, &s.server, &s.component, &s.queueManager}) shares.bytes(*v);
      shares.int8(0);
    }
    if (!ok(PQexec(c, "BEGIN")) ||
        !copyInto(c, "COPY events(id,session_id,seq,flow_id,type,seconds,fraction,blocked,h_caller,v_caller,"
                     "transaction_id,h_link,v_link,lists) FROM STDIN (FORMAT binary)", rows) ||
        !copyInto(c, "COPY transactions(flow_id,session_id,first_seconds,first_fraction,last_seconds,last_fraction,"
                     "event_count,ended,flow_name,execution_group,server,component,queue_manager,received_ms) "
                     "FROM STDIN (FORMAT binary)", shares) ||
        !copyInto(c, "COPY links(kind,value,flow_id,seconds,fraction,event_id) FROM STDIN (FORMAT binary)", links) ||
        !ok(PQexec(c, "COMMIT"))) {
      PQfinish(c);
      return 0;
    }
  }
  double rate = static_cast<double>(events.size()) / seconds(Clock::now() - start);
  PQfinish(c);
  return rate;
}

// Fills database db with rows rows of flows of ten events (each with its own ZKMBID,
// as the sample events), generated inside PostgreSQL: as fast as this bench can, not
// through ttserver. They lie in days days before the day of firstSecond, or (days 0)
// in that day, before it.
bool prefill(PgServer& pg, const std::string& db, int64_t rows, int days, uint32_t firstSecond) {
  const int64_t day = firstSecond / 86400;
  const int64_t from = days == 0 ? day * 86400 : (day - days) * 86400;
  const int64_t span = days == 0 ? firstSecond - from : int64_t{days} * 86400;
  {
    // The store makes the schema, and the partitions of the days through a batch.
    auto store = openPostgresStore(pg.uri(db));
    std::vector<IncomingEvent> marks;
    SessionId sid{};
    sid[0] = 0xEE;
    for (int64_t d = from / 86400; d <= day; ++d) {
      Event e = sampleEvent(0);
      e.seconds = static_cast<uint32_t>(d * 86400);
      marks.push_back(IncomingEvent{sid, marks.size() + 1, e});
    }
    store->insertBatch(marks);
  }
  const std::string lists = "decode('" + [] {
    const std::string l = encodeEventLists(sampleEvent(0));
    std::string hex;
    char two[3];
    for (unsigned char ch : l) std::snprintf(two, sizeof two, "%02x", ch), hex += two;
    return hex;
  }() + "', 'hex')";
  const std::string n = std::to_string(rows), f = std::to_string(from), s = std::to_string(span);
  const std::string time = f + " + (g::bigint * " + s + ") / " + n;
  const std::string flow = "convert_to('pre' || (g / 10) || '-' || md5((g / 10)::text), 'UTF8')";
  return pg.exec("INSERT INTO events(session_id, seq, flow_id, type, seconds, fraction, blocked, h_caller, v_caller, "
                 "v_link, lists) SELECT '\\xfe000000000000000000000000000000'::bytea, g, " + flow + ", 3, " + time +
                     ", 0, 0, 0, 10, 'FlowID='::bytea || " + flow + ", " + lists +
                     " FROM generate_series(0, " + n + " - 1) g", db) &&
         pg.exec("INSERT INTO transactions(flow_id, session_id, first_seconds, first_fraction, last_seconds, "
                 "last_fraction, event_count, ended, flow_name, received_ms) SELECT " + flow + ", NULL, " + time +
                     ", 0, " + time + ", 0, 10, false, 'OrderFlow', 0 FROM generate_series(0, " + n +
                     " - 1, 10) g", db) &&
         pg.exec("INSERT INTO links(kind, value, flow_id, seconds, fraction, event_id) SELECT 1, int8send(g), " +
                     flow + ", " + time + ", 0, g FROM generate_series(0, " + n + " - 1) g", db) &&
         pg.exec("ANALYZE", db);
}

// Events per second through one ttserver (and two senders) into database db.
double throughServers(PgServer& pg, const std::string& db, int servers, const std::vector<Event>& events,
                      bool& acked, uint64_t& stored) {
  std::vector<std::unique_ptr<ServerProcess>> running;
  std::vector<std::string> addresses;
  for (int i = 0; i < servers; ++i) {
    running.push_back(std::make_unique<ServerProcess>(pg.uri(db)));
    if (!running.back()->start()) {
      std::fprintf(stderr, "pgstore_bench: ttserver did not start: %s\n", running.back()->startLine().c_str());
      return 0;
    }
    addresses.push_back(running.back()->address());
  }
  const double rate = deliver(addresses, events, acked);
  for (auto& s : running) s->stop(SIGTERM);
  std::string n;
  stored = pg.query("SELECT count(*) FROM events WHERE session_id NOT IN "
                    "('\\xfe000000000000000000000000000000', '\\xee000000000000000000000000000000')", n, db)
               ? std::stoull(n) : 0;
  return rate;
}

// The store alone: insertBatch of kBatch events at a time on one connection, without
// senders, network or server, into database db.
double storeAloneRate(const std::string& uri, const std::vector<Event>& events) {
  auto store = openPostgresStore(uri);
  SessionId sid{};
  sid[0] = 0xCC;
  std::vector<IncomingEvent> batch;
  auto start = Clock::now();
  for (size_t from = 0; from < events.size(); from += kBatch) {
    batch.clear();
    for (size_t i = from; i < std::min(events.size(), from + kBatch); ++i)
      batch.push_back(IncomingEvent{sid, i + 1, events[i]});
    if (store->insertBatch(batch).stored != batch.size()) return 0;
  }
  return static_cast<double>(events.size()) / seconds(Clock::now() - start);
}

// Events per second of the upgrade from the single-table layout (schema version 2):
// rows rows of the sample event, generated inside PostgreSQL into that layout's
// table, then a store opened on the database.
double upgradeRate(PgServer& pg, const std::string& db, int64_t rows) {
  const std::string lists = encodeEventLists(sampleEvent(0));
  std::string hex;
  char two[3];
  for (unsigned char ch : lists) std::snprintf(two, sizeof two, "%02x", ch), hex += two;
  const std::string n = std::to_string(rows);
  const std::string flow = "convert_to((g / 10) || '-0123456789abcdef0123456789ab', 'UTF8')";
  const bool made = pg.exec(R"(
CREATE TABLE events(
  id bigserial PRIMARY KEY, session_id bytea NOT NULL, seq bigint NOT NULL,
  flow_id bytea NOT NULL, type integer NOT NULL, seconds bigint NOT NULL, fraction bigint NOT NULL,
  blocked integer NOT NULL, h_caller integer NOT NULL, v_caller integer NOT NULL,
  transaction_id bytea, h_link bytea, v_link bytea, lists bytea NOT NULL,
  message_id bytea, zkmbid bytea, sfid bytea, CONSTRAINT events_once UNIQUE (session_id, seq));
CREATE INDEX events_flow ON events(flow_id, seconds, fraction, id);
CREATE TABLE sessions(id bytea PRIMARY KEY, last_seq bigint NOT NULL);
CREATE TABLE bad_frames(id bigserial PRIMARY KEY, at bigint NOT NULL, peer text NOT NULL, reason text NOT NULL);
CREATE TABLE bad_frames_dropped(only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row), count bigint NOT NULL);
INSERT INTO bad_frames_dropped(count) VALUES(0);
CREATE TABLE ttserver_schema(version integer NOT NULL);
INSERT INTO ttserver_schema(version) VALUES(2);
)", db) && pg.exec("INSERT INTO events(session_id, seq, flow_id, type, seconds, fraction, blocked, h_caller, v_caller, "
                    "v_link, lists, zkmbid) SELECT '\\xfe000000000000000000000000000000'::bytea, g + 1, " + flow +
                    ", 3, 1700000000 + g / 1000, 0, 0, 0, 10, 'FlowID='::bytea || " + flow + ", decode('" + hex +
                    "', 'hex'), int8send(g) FROM generate_series(0, " + n + " - 1) g", db);
  if (!made) return 0;
  auto start = Clock::now();
  openPostgresStore(pg.uri(db));
  return static_cast<double>(rows) / seconds(Clock::now() - start);
}

// The longest batch of a writer storing 1000 events at a time, without retention and
// while a prune drops the days before the events' day (in database db), and how long
// the drops took.
struct Stall {
  double quietMs = 0, pruningMs = 0, pruneSeconds = 0;
  uint64_t droppedEvents = 0;
  bool ok = false;
};
Stall retentionStall(PgServer& pg, const std::string& db, uint32_t cut) {
  Stall out;
  auto writer = openPostgresStore(pg.uri(db));
  auto pruner = openPostgresStore(pg.uri(db));
  SessionId sid{};
  sid[0] = 0xDD;
  uint64_t seq = 0;
  int next = 0;
  auto batch = [&] {
    std::vector<IncomingEvent> in;
    for (int i = 0; i < 1000; ++i) in.push_back(IncomingEvent{sid, ++seq, sampleEvent(next++)});
    auto start = Clock::now();
    writer->insertBatch(in);
    return seconds(Clock::now() - start) * 1000;
  };
  for (int i = 0; i < 30; ++i) out.quietMs = std::max(out.quietMs, batch());
  std::atomic<bool> pruning{true};
  PruneCounters counters;
  std::thread prune([&] {
    std::mutex stopMutex;
    const bool stop = false;
    auto start = Clock::now();
    try {
      prunePass(*pruner, cut, counters, stop, stopMutex);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "pgstore_bench: prune: %s\n", e.what());
    }
    out.pruneSeconds = seconds(Clock::now() - start);
    pruning = false;
  });
  int during = 0;
  while (pruning) {
    out.pruningMs = std::max(out.pruningMs, batch());
    ++during;
  }
  prune.join();
  out.droppedEvents = counters.events.load();
  out.ok = during > 0 && out.droppedEvents > 0;
  return out;
}

// The sample event's lists as a bytea literal.
std::string sampleListsLiteral() {
  std::string hex;
  char two[3];
  for (unsigned char ch : encodeEventLists(sampleEvent(0))) std::snprintf(two, sizeof two, "%02x", ch), hex += two;
  return "decode('" + hex + "', 'hex')";
}

// Fills day day of database db with rows rows (flows of ten ended events, each event
// with its own ZKMBID, rows numbered from first) as fast as PostgreSQL takes them: each
// table of the day is made apart, filled, indexed, then attached as the day's partition
// (its indexes taken as the partitioned table's).
bool bulkDay(PgServer& pg, const std::string& db, int64_t day, int64_t first, int64_t rows) {
  const std::string g0 = std::to_string(first) + "::bigint", g1 = std::to_string(first + rows - 1) + "::bigint";
  const std::string from = std::to_string(day * 86400), to = std::to_string((day + 1) * 86400);
  const std::string time = from + " + ((g - " + g0 + ") * 86400) / " + std::to_string(rows);
  const std::string flow = "convert_to('pre' || (g / 10) || '-' || md5((g / 10)::text), 'UTF8')";
  const std::string ev = pg::partitionOf("events", day), tr = pg::partitionOf("transactions", day),
                    li = pg::partitionOf("links", day);
  auto attach = [&](const std::string& table, const std::string& parent) {
    return "ALTER TABLE " + parent + " ATTACH PARTITION " + table + " FOR VALUES FROM (" + from + ") TO (" + to + ");";
  };
  const std::string sql =
      "BEGIN;"
      "CREATE TABLE " + ev + " (LIKE events INCLUDING DEFAULTS);"
      "INSERT INTO " + ev + "(session_id, seq, flow_id, type, seconds, fraction, blocked, h_caller, v_caller, "
      "v_link, lists) SELECT '\\xfe000000000000000000000000000000'::bytea, g, " + flow + ", 3, " + time +
      ", 0, 0, 0, 10, 'FlowID='::bytea || " + flow + ", " + sampleListsLiteral() +
      " FROM generate_series(" + g0 + ", " + g1 + ") g;"
      "CREATE INDEX ON " + ev + "(flow_id, seconds, fraction, id);"
      "ALTER TABLE " + ev + " ADD UNIQUE (session_id, seq, seconds);" + attach(ev, "events") +
      "CREATE TABLE " + tr + " (LIKE transactions INCLUDING DEFAULTS);"
      "INSERT INTO " + tr + "(flow_id, session_id, first_seconds, first_fraction, last_seconds, last_fraction, "
      "event_count, ended, flow_name, received_ms) SELECT " + flow + ", NULL, " + time + ", 0, " + time +
      " + 9, 0, 10, true, 'OrderFlow', 0 FROM generate_series(" + g0 + ", " + g1 + ", 10) g;"
      "CREATE INDEX ON " + tr + "(flow_id); CREATE INDEX ON " + tr + "(first_seconds);"
      "CREATE INDEX ON " + tr + "(last_seconds, last_fraction);" + attach(tr, "transactions") +
      "CREATE TABLE " + li + " (LIKE links INCLUDING DEFAULTS);"
      "INSERT INTO " + li + "(kind, value, flow_id, seconds, fraction, event_id) SELECT 1, int8send(g), " + flow +
      ", " + time + ", 0, g FROM generate_series(" + g0 + ", " + g1 + ") g;"
      "CREATE INDEX ON " + li + "(kind, value, flow_id);" + attach(li, "links") +
      "COMMIT";
  return pg.exec(sql, db);
}

// Reads at scale, in milliseconds: the flows page of a new process, first without
// stored summaries (it folds every closed day itself), then after a writer stored
// them (timed too), and again; one transaction by FlowID; the newest page.
struct ScaleReads {
  double foldedFirstMs = 0, storeMs = 0, storedFirstMs = 0, flowsAgainMs = 0, oneFlowMs = 0, newestPageMs = 0;
  uint64_t storedDays = 0, flowsTransactions = 0;
};
ScaleReads readsAt(PgServer& pg, const std::string& db, const std::string& someFlow) {
  ScaleReads out;
  auto timed = [](auto f) {
    auto start = Clock::now();
    f();
    return seconds(Clock::now() - start) * 1000;
  };
  // The servers of the rounds stored summaries; the late events they took made some stale.
  pg.exec("DELETE FROM day_summaries", db);
  out.foldedFirstMs = timed([&] {
    openPostgresStore(pg.uri(db), StoreAccess::ReadOnly)->flowDigests(std::nullopt, 1000);
  });
  auto writer = openPostgresStore(pg.uri(db));
  out.storeMs = timed([&] { out.storedDays = writer->storeSummaries([] { return false; }); });
  auto reader = openPostgresStore(pg.uri(db), StoreAccess::ReadOnly);
  out.storedFirstMs = timed([&] { reader->flowDigests(std::nullopt, 1000); });
  out.flowsAgainMs = timed([&] {
    for (const FlowDigest& f : reader->flowDigests(std::nullopt, 1000).flows) out.flowsTransactions += f.transactions;
  });
  out.oneFlowMs = timed([&] { reader->transaction(someFlow); });
  out.newestPageMs = timed([&] { reader->findTransactions(TransactionQuery{}); });
  return out;
}

// Ingest through one ttserver into an empty database and into one that holds rows
// rows in the days before, in alternating rounds, and the reads at that size. The
// prefill goes in as fast as PostgreSQL takes it, ten million rows a day at most.
int scaleRun(int64_t rows, int count) {
  TempRoot root;
  PgServer pg;
  for (const char* s : {"shared_buffers=256MB", "wal_level=minimal", "max_wal_senders=0", "max_wal_size=8GB",
                        "maintenance_work_mem=256MB"})
    pg.setting(s);
  if (!pg.start() || !pg.createDatabase("filled")) {
    std::fprintf(stderr, "pgstore_bench: %s\n", pg.why().c_str());
    return 1;
  }
  std::vector<Event> events;
  for (int i = 0; i < count; ++i) events.push_back(sampleEvent(i));
  const int64_t eventDay = events.front().seconds / 86400;
  openPostgresStore(pg.uri("filled"));  // the schema
  constexpr int64_t kRowsPerDay = 10000000;
  const int64_t days = (rows + kRowsPerDay - 1) / kRowsPerDay;
  auto start = Clock::now();
  for (int64_t d = 0, done = 0; d < days; ++d) {
    const int64_t n = std::min(kRowsPerDay, rows - done);
    if (!bulkDay(pg, "filled", eventDay - days + d, done, n)) {
      std::fprintf(stderr, "pgstore_bench: prefill: %s\n", pg.why().c_str());
      return 1;
    }
    done += n;
    std::fprintf(stderr, "pgstore_bench: prefilled %lld rows in %.0f s\n", static_cast<long long>(done),
                 seconds(Clock::now() - start));
  }
  pg.exec("ANALYZE", "filled");
  const double prefillSeconds = seconds(Clock::now() - start);
  // The summaries of the prefilled days, as a running server stores them once when the
  // days close: a server of the rounds below finds them and has none to work out.
  start = Clock::now();
  const uint64_t summarised = openPostgresStore(pg.uri("filled"))->storeSummaries([] { return false; });
  std::fprintf(stderr, "pgstore_bench: stored the summaries of %llu days in %.1f s\n",
               static_cast<unsigned long long>(summarised), seconds(Clock::now() - start));
  std::string size;
  pg.query("SELECT pg_database_size('filled')", size, "filled");

  constexpr int kRounds = 3;
  std::vector<double> empty, full;
  for (int round = 0; round < kRounds; ++round) {
    const std::string db = "empty" + std::to_string(round);
    bool acked = false;
    uint64_t stored = 0;
    if (!pg.createDatabase(db)) {
      std::fprintf(stderr, "pgstore_bench: %s\n", pg.why().c_str());
      return 1;
    }
    const double e = throughServers(pg, db, 1, events, acked, stored);
    if (!acked || stored != static_cast<uint64_t>(count)) {
      std::fprintf(stderr, "pgstore_bench: into an empty database, %llu of %d stored\n",
                   static_cast<unsigned long long>(stored), count);
      return 1;
    }
    const double f = throughServers(pg, "filled", 1, events, acked, stored);
    if (!acked) {
      std::fprintf(stderr, "pgstore_bench: into the prefilled database, not every event acknowledged\n");
      return 1;
    }
    std::fprintf(stderr, "pgstore_bench: round %d: empty %.0f, prefilled %.0f events/s\n", round, e, f);
    empty.push_back(e);
    full.push_back(f);
    pg.exec("DROP DATABASE " + db, "postgres");
  }
  std::string someFlow;  // one in the middle of the prefill
  pg.query("SELECT 'pre' || (" + std::to_string(rows / 20) + ") || '-' || md5('" + std::to_string(rows / 20) + "')",
           someFlow, "filled");
  const ScaleReads reads = readsAt(pg, "filled", someFlow);
  std::printf("PostgreSQL at scale: %lld rows prefilled in %lld days before the events' day in %.0f s "
              "(database %s bytes); %d events through one ttserver, alternating rounds (events/s):\n",
              static_cast<long long>(rows), static_cast<long long>(days), prefillSeconds, size.c_str(), count);
  for (int i = 0; i < kRounds; ++i)
    std::printf("  round %d: empty %.0f, prefilled %.0f, ratio %.2f\n", i, empty[i], full[i], full[i] / empty[i]);
  std::printf("reads at that size: the flows page of a new process %.0f ms without stored summaries, %.0f ms "
              "from them, %.0f ms again (%llu transactions); storing the summaries of %llu closed days took "
              "%.0f ms; one transaction by FlowID %.1f ms; the newest page %.1f ms\n",
              reads.foldedFirstMs, reads.storedFirstMs, reads.flowsAgainMs,
              static_cast<unsigned long long>(reads.flowsTransactions),
              static_cast<unsigned long long>(reads.storedDays), reads.storeMs, reads.oneFlowMs, reads.newestPageMs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is measured, also into a file
  if (argc > 2 && std::string(argv[1]) == "--scale")
    return scaleRun(std::atoll(argv[2]), argc > 3 ? std::atoi(argv[3]) : 200000);
  const int count = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int64_t prefillRows = argc > 2 ? std::atoll(argv[2]) : 2000000;
  if (argc > 3) senderQueue = static_cast<uint16_t>(std::clamp(std::atoi(argv[3]), 1, 65535));
  TempRoot root;
  PgServer pg;
  if (!pg.start()) {
    std::fprintf(stderr, "pgstore_bench: %s\n", pg.why().c_str());
    return 1;
  }
  std::vector<Event> events;
  events.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) events.push_back(sampleEvent(i));

  struct Run {
    const char* what;
    std::string db;
    int servers;
    int prefillDays;  // -1: empty
    double rate = 0, prefillSeconds = 0;
    bool acked = false;
    uint64_t stored = 0;
  };
  // One ttserver against the bare COPY, in rounds that alternate which goes first, so
  // that each ratio compares two runs minutes apart at most on a shared machine.
  constexpr int kRounds = 3;
  std::vector<double> ceilings, singles, pairRatios;
  for (int round = 0; round < kRounds; ++round) {
    const std::string bare = "bare" + std::to_string(round), single = "single" + std::to_string(round);
    if (!pg.createDatabase(bare) || !pg.createDatabase(single)) {
      std::fprintf(stderr, "pgstore_bench: %s\n", pg.why().c_str());
      return 1;
    }
    bool acked = false;
    uint64_t stored = 0;
    double ceiling = 0, singleRate = 0;
    if (round % 2 == 0) ceiling = bareCopyRate(pg.uri(bare), events);
    singleRate = throughServers(pg, single, 1, events, acked, stored);
    if (round % 2 == 1) ceiling = bareCopyRate(pg.uri(bare), events);
    if (!acked || stored != static_cast<uint64_t>(count) || ceiling <= 0) {
      std::fprintf(stderr, "pgstore_bench: round %d incomplete (acknowledged %d, stored %llu)\n", round, acked,
                   static_cast<unsigned long long>(stored));
      return 1;
    }
    ceilings.push_back(ceiling);
    singles.push_back(singleRate);
    pairRatios.push_back(singleRate / ceiling);
    pg.exec("DROP DATABASE " + bare, "postgres");
    pg.exec("DROP DATABASE " + single, "postgres");
  }

  std::vector<Run> runs = {{"one ttserver, empty database", "empty1", 1, -1},
                           {"two ttservers, empty database", "empty2", 2, -1},
                           {"one ttserver, prefilled in the 5 days before", "full_before", 1, 5},
                           {"one ttserver, prefilled earlier the same day", "full_same_day", 1, 0}};
  for (Run& run : runs) {
    if (!pg.createDatabase(run.db)) {
      std::fprintf(stderr, "pgstore_bench: %s\n", pg.why().c_str());
      return 1;
    }
    if (run.prefillDays >= 0) {
      auto start = Clock::now();
      if (!prefill(pg, run.db, prefillRows, run.prefillDays, events.front().seconds)) {
        std::fprintf(stderr, "pgstore_bench: prefill: %s\n", pg.why().c_str());
        return 1;
      }
      run.prefillSeconds = seconds(Clock::now() - start);
      // Summarised, as a running server does once when the days close.
      openPostgresStore(pg.uri(run.db))->storeSummaries([] { return false; });
    }
    run.rate = throughServers(pg, run.db, run.servers, events, run.acked, run.stored);
  }
  const Stall stall = retentionStall(pg, runs[2].db, events.front().seconds / 86400 * 86400);
  if (!pg.createDatabase("bare") || !pg.createDatabase("alone") || !pg.createDatabase("upgrade")) return 1;
  const double upgrade = upgradeRate(pg, "upgrade", count);
  const double ceiling = bareCopyRate(pg.uri("bare"), events);
  const double alone = storeAloneRate(pg.uri("alone"), events);

  std::printf("PostgreSQL store (server with fsync=off), %d events from %d senders (queue_size %u), batches up to "
              "%zu; prefill %lld rows generated inside PostgreSQL:\n", count, kSenders, unsigned{senderQueue}, kBatch,
              static_cast<long long>(prefillRows));
  for (const Run& run : runs) {
    std::printf("  %s: %.0f events/s (all acknowledged: %s, stored %llu", run.what, run.rate,
                run.acked ? "yes" : "no", static_cast<unsigned long long>(run.stored));
    if (run.prefillDays >= 0) std::printf(", prefill took %.0f s", run.prefillSeconds);
    std::printf(")\n");
  }
  std::printf("ceiling: bare binary COPY of the same rows into the partitioned tables, one connection: %.0f events/s\n",
              ceiling);
  std::printf("one ttserver against the bare COPY in %d alternating rounds (events/s, ratio):", kRounds);
  for (int i = 0; i < kRounds; ++i) std::printf(" %.0f/%.0f=%.2f", singles[i], ceilings[i], pairRatios[i]);
  std::sort(pairRatios.begin(), pairRatios.end());
  std::printf("; median %.2f\n", pairRatios[kRounds / 2]);
  std::printf("retention: dropping the 5 prefilled days (%llu events) took %.2f s; longest batch of 1000 events "
              "%.1f ms while it ran, %.1f ms without\n",
              static_cast<unsigned long long>(stall.droppedEvents), stall.pruneSeconds, stall.pruningMs, stall.quietMs);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("the store alone (insertBatch of %zu events, one connection, no server): %.0f events/s\n", kBatch,
              alone);
  std::printf("upgrade of %d events from the single-table layout: %.0f events/s\n", count, upgrade);
  std::printf("ratio one ttserver/ceiling: %.2f\n", ratio(runs[0].rate, ceiling));
  std::printf("ratio the store alone/ceiling: %.2f\n", ratio(alone, ceiling));
  std::printf("ratio two ttservers/one ttserver: %.2f\n", ratio(runs[1].rate, runs[0].rate));
  std::printf("ratio prefilled earlier days/empty: %.2f\n", ratio(runs[2].rate, runs[0].rate));
  std::printf("ratio prefilled same day/empty: %.2f\n", ratio(runs[3].rate, runs[0].rate));
  bool whole = ceiling > 0 && alone > 0 && upgrade > 0 && stall.ok;
  for (const Run& run : runs) whole = whole && run.acked && run.stored == static_cast<uint64_t>(count);
  return whole ? 0 : 1;
}
