// The PostgreSQL store against a real server: the same answers as the SQLite store,
// session marks shared by every server of one database, a connection lost inside a
// batch, the schema version, and the closed days' summaries a server stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <tuple>
#include <thread>

#include "pg_server.h"
#include "server_process.h"
#include "tt_samples.h"
#include "temp_root.h"
#include "waiting.h"
#include "test_io.h"
#include "tracking/tracking_api.h"
#include "ttstore/flow_digest.h"
#include "ttstore/store.h"
#include "ttwire.h"
#include "viewer_run.h"

using namespace trelmon::testing;
using namespace trelmon::tt;

namespace {

// Flows linked by every kind of identifier, binary values, events that share a time
// (store order decides), events out of time order, an event without a flow id, and a
// flow whose id is not text.
std::vector<Event> querySet() {
  std::vector<Event> out;
  Event a0 = flowEvent("A", 5, 100);
  a0.horizontalStitchIds = {{"QueueName", "IN.Q"}, {"MessageID", std::string("\x01\x41\x00\xFF", 4)}};
  Event a1 = flowEvent("A", 3, 101);
  a1.horizontalStitchIds = {{"QueueName", "OUT.Q"}, {"ZKMBID", std::string("\x07\0\0\0\0\0\0\0", 8)}};
  a1.horizontalLinkId = "SFID=77,FromSOCode=2,HopCount=0,Flow=RequestFlow";
  Event a2 = flowEvent("A", 4, 101);  // same time as a1
  a2.transactionId = std::string(300, 'x');
  a2.blocked = 1;
  Event b1 = flowEvent("B", 4, 104, 7);
  Event b0 = flowEvent("B", 5, 103);  // arrives after a later event of its flow
  b0.horizontalStitchIds = {{"QueueName", "OUT.Q"}, {"MessageID", std::string("\x01\x41\x00\xFF", 4)}};
  b0.horizontalLinkId = "SFID=77,FromSOCode=3,HopCount=1,Flow=ResponseFlow";
  b0.horizontalCallerType = 6;
  Event c0 = flowEvent(std::string("C\x01\xFE", 3), 5, 99);
  c0.horizontalStitchIds = {{"ZKMBID", std::string("\x07\0\0\0\0\0\0\0", 8)}};
  c0.verticalStitchIds = {{"Parent", std::string("\0\0", 2)}};
  Event none = flowEvent("", 1, 98);
  none.verticalLinkId.clear();
  none.horizontalStitchIds = {{"MessageID", std::string("\x01\x41\x00\xFF", 4)}};
  Event d0 = flowEvent("D", 5, 200, 0xFFFFFFFFu);
  d0.horizontalContext = {{"Empty", ""}};
  for (Event* e : {&a0, &a1, &a2, &b1, &b0, &c0, &none, &d0}) out.push_back(*e);
  return out;
}

void deliver(const std::string& address, const std::vector<Event>& events) {
  ConnectionSettings s = senderSettings(address, 50);
  ASSERT_EQ(WOKA_init(&s), 0);
  for (const Event& e : events) {
    RecordHolder holder(e);
    ASSERT_EQ(WOKA_track(&s, &holder.record()), 0);
  }
  ASSERT_EQ(WOKA_shutdown(&s), 0) << "every event acknowledged before the close";
}

std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

using trelmon::testing::eventually;

class PgStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pg.start()) << pg.why();
    ASSERT_TRUE(pg.createDatabase("tt")) << pg.why();
  }
  PgServer pg;
  TempRoot root;
};

}  // namespace

TEST_F(PgStore, AnswersEveryQueryAsTheSqliteStoreDoes) {
  std::string sqlite = root.path() + "/events.db";
  std::vector<Event> events = querySet();
  for (const std::string& db : {sqlite, pg.uri()}) {
    ServerProcess server(db);
    ASSERT_TRUE(server.start()) << server.startLine();
    deliver(server.address(), events);
    ASSERT_EQ(server.stop(SIGTERM), 0);
  }
  const std::string exe = build_dir() + "/bin/ttserver query --db ";
  const char* const queries[] = {"", "--json", "--flow A", "--json --flow B", "--since 101", "--json --since 104",
                                 "--since 4000000000"};
  for (const char* q : queries) {
    CommandResult fromSqlite = run_command(exe + shellQuoted(sqlite) + " " + q);
    CommandResult fromPg = run_command(exe + shellQuoted(pg.uri()) + " " + q);
    ASSERT_EQ(fromSqlite.code, 0) << q;
    ASSERT_EQ(fromPg.code, 0) << q;
    EXPECT_EQ(fromPg.out, fromSqlite.out) << "query: " << q;
  }
  // The answers compared hold what was sent, not merely the same omissions; events
  // without a flow id link nothing.
  CommandResult all = run_command(exe + shellQuoted(sqlite));
  EXPECT_EQ(all.out.find("\n   -> "), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("  A -> B via MessageID=0x014100FF\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("  0x4301FE -> A via ZKMBID=0x0700000000000000\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("  A -> B via SFID=77\n"), std::string::npos) << all.out;
  auto store = openPostgresStore(pg.uri());
  std::optional<Transaction> a = store->transaction("A");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->events.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(a->events[i].event, events[i]) << "event " << i;
  std::optional<Transaction> c = store->transaction(std::string("C\x01\xFE", 3));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->events.at(0).event, events[5]);
  EXPECT_EQ(store->listTransactions({}).size(), 5u) << "A, B, C, D and the events without a flow id";

  // The flows page's scan: every transaction once, or those of one name, as SQLite
  // gives them.
  using Row = std::tuple<std::string, std::string, uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, bool, uint64_t>;
  auto scan = [](Store& from, const std::optional<std::string>& name) {
    std::vector<Row> rows;
    from.eachTransaction(name, [&](const TransactionSummary& t) {
      rows.emplace_back(t.flowId, t.flowName, t.firstSeconds, t.firstFraction, t.lastSeconds, t.lastFraction,
                        t.eventCount, t.ended, t.errors);
    });
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  auto lite = openSqliteStore(sqlite);
  EXPECT_EQ(scan(*store, std::nullopt), scan(*lite, std::nullopt));
  EXPECT_EQ(scan(*lite, std::nullopt).size(), 5u);
  const std::vector<Row> onlyA = scan(*store, std::string("flow-A"));
  ASSERT_EQ(onlyA.size(), 1u);
  EXPECT_EQ(onlyA, scan(*lite, std::string("flow-A")));
  EXPECT_EQ(onlyA[0], Row("A", "flow-A", 100, 0, 101, 0, 3, true, 0));

  // The viewer's searches, as SQLite answers them.
  auto search = [](auto fill) {
    TransactionQuery q;
    fill(q);
    return q;
  };
  const std::pair<const char*, TransactionQuery> searches[] = {
      {"newest first", search([](TransactionQuery&) {})},
      {"a page", search([](TransactionQuery& q) { q.limit = 2, q.offset = 1; })},
      {"a flow not text", search([](TransactionQuery& q) { q.flowId = std::string("C\x01\xFE", 3); })},
      {"binary message id", search([](TransactionQuery& q) { q.messageId = std::string("\x01\x41\x00\xFF", 4); })},
      {"zkmbid", search([](TransactionQuery& q) { q.zkmbid = std::string("\x07\0\0\0\0\0\0\0", 8); })},
      {"sfid and name", search([](TransactionQuery& q) { q.sfid = "77", q.flowName = "-B"; })},
      {"a name in another case", search([](TransactionQuery& q) { q.flowName = "FLOW-b"; })},
      {"from a time", search([](TransactionQuery& q) { q.fromSeconds = 101; })},
  };
  for (const auto& [what, q] : searches) {
    TransactionPage p = store->findTransactions(q), l = lite->findTransactions(q);
    std::vector<std::string> fromPg, fromLite;
    for (const TransactionSummary& t : p.items)
      fromPg.push_back(t.flowId + "|" + t.flowName + "|" + std::to_string(t.eventCount) + "|" + t.queueManager);
    for (const TransactionSummary& t : l.items)
      fromLite.push_back(t.flowId + "|" + t.flowName + "|" + std::to_string(t.eventCount) + "|" + t.queueManager);
    EXPECT_EQ(fromPg, fromLite) << what;
    EXPECT_EQ(p.more, l.more) << what;
    EXPECT_FALSE(fromLite.empty()) << what;
  }
}

// Two stores on one database stand for two servers: a session's events, resent to
// either, are stored once and in order, whatever each store saw before.
TEST_F(PgStore, SessionMarksHoldAcrossServers) {
  auto first = openPostgresStore(pg.uri());
  auto second = openPostgresStore(pg.uri());
  SessionId s1{}, s2{};
  s1[0] = 1;
  s2[15] = 2;
  auto batch = [](const SessionId& sid, uint64_t from, uint64_t to) {
    std::vector<IncomingEvent> out;
    for (uint64_t seq = from; seq <= to; ++seq) {
      IncomingEvent in;
      in.session = sid;
      in.seq = seq;
      in.event = flowEvent("F" + std::to_string(sid[0]), 3, static_cast<uint32_t>(seq));
      in.event.transactionId = std::to_string(seq);
      out.push_back(in);
    }
    return out;
  };
  struct Step {
    const char* what;
    Store* store;
    SessionId session;
    uint64_t from, to;
    uint64_t stored, duplicates, mark;
  };
  const Step steps[] = {
      {"first events", first.get(), s1, 1, 10, 10, 0, 10},
      {"resent whole to the other server", second.get(), s1, 1, 10, 0, 10, 10},
      {"resent in part with new ones", second.get(), s1, 6, 15, 5, 5, 15},
      {"back on the first server, which saw only 10", first.get(), s1, 11, 20, 5, 5, 20},
      {"a gap is not stored", second.get(), s1, 22, 25, 0, 0, 20},
      {"another session starts on its own", second.get(), s2, 1, 3, 3, 0, 3},
  };
  for (const Step& step : steps) {
    InsertResult r = step.store->insertBatch(batch(step.session, step.from, step.to));
    EXPECT_EQ(r.stored, step.stored) << step.what;
    EXPECT_EQ(r.duplicates, step.duplicates) << step.what;
    EXPECT_EQ(r.marks[step.session], step.mark) << step.what;
  }
  std::map<SessionId, uint64_t> marks = first->sessionMarks();
  EXPECT_EQ(marks[s1], 20u);
  EXPECT_EQ(marks[s2], 3u);
  std::optional<Transaction> t = second->transaction("F1");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->events.size(), 20u);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(t->events[i].event.transactionId, std::to_string(i + 1));
}

// The server's connection is cut while its batch waits inside the transaction: the
// store connects again and stores the batch once, and the sender sees nothing of it.
TEST_F(PgStore, ConnectionLostInsideABatchIsRetriedWithoutLossOrDuplicates) {
  ServerProcess server(pg.uri());
  ASSERT_TRUE(server.start()) << server.startLine();
  // Hold the events table so the server's batch stops half way, after its COPY.
  PGconn* holder = PQconnectdb(pg.uri().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN; LOCK TABLE events IN EXCLUSIVE MODE"));

  constexpr int kEvents = 500;
  std::string address = server.address();
  ConnectionSettings s = senderSettings(address, 50);
  ASSERT_EQ(WOKA_init(&s), 0);
  for (int i = 0; i < kEvents; ++i) {
    Event e = flowEvent("cut", 3, static_cast<uint32_t>(i));
    e.transactionId = std::to_string(i);
    RecordHolder h(e);
    ASSERT_EQ(WOKA_track(&s, &h.record()), 0);
  }
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'ttserver' AND wait_event_type = 'Lock'";
  ASSERT_TRUE(eventually([&] {
    std::string n;
    return pg.query(waiting, n) && n != "0";
  })) << "the server's batch never reached the held table";
  std::string ended;
  // The connection of the held batch (the server's summary writer has one too).
  ASSERT_TRUE(pg.query("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM (SELECT pid FROM "
                       "pg_stat_activity WHERE application_name = 'ttserver' AND wait_event_type = 'Lock' "
                       "OFFSET 0) AS s",
                       ended))
      << pg.why();
  EXPECT_EQ(ended, "1");
  PQclear(PQexec(holder, "COMMIT"));
  PQfinish(holder);

  EXPECT_EQ(WOKA_shutdown(&s), 0) << "every event acknowledged";
  EXPECT_EQ(server.stop(SIGTERM), 0) << "the store never gave a failure to the server";
  std::string count, distinct;
  ASSERT_TRUE(pg.query("SELECT count(*) FROM events", count));
  ASSERT_TRUE(pg.query("SELECT count(DISTINCT transaction_id) FROM events", distinct));
  EXPECT_EQ(count, std::to_string(kEvents));
  EXPECT_EQ(distinct, std::to_string(kEvents));
}

TEST_F(PgStore, SchemaIsCreatedAtStartAndANewerOneRefused) {
  openPostgresStore(pg.uri());
  std::string version;
  ASSERT_TRUE(pg.query("SELECT string_agg(version::text, ',') FROM ttserver_schema", version));
  EXPECT_EQ(version, "5");
  openPostgresStore(pg.uri());  // a second start finds the schema current and keeps it
  ASSERT_TRUE(pg.query("SELECT string_agg(version::text, ',') FROM ttserver_schema", version));
  EXPECT_EQ(version, "5");

  ASSERT_TRUE(pg.exec("UPDATE ttserver_schema SET version = 99"));
  const std::string exe = build_dir() + "/bin/ttserver";
  for (const std::string& command : {exe + " query --db " + shellQuoted(pg.uri()),
                                     exe + " --listen tcp:127.0.0.1:0 --db " + shellQuoted(pg.uri())}) {
    CommandResult r = run_command(command + " 2>&1");
    EXPECT_EQ(r.code, 1) << command;
    EXPECT_NE(r.out.find("has schema version 99, newer than this ttserver knows (up to 5)"), std::string::npos)
        << r.out;
  }
  std::string events;
  ASSERT_TRUE(pg.query("SELECT count(*) FROM events", events)) << "a refused schema is left as it was";
}

TEST_F(PgStore, UnreachableDatabaseFailsClearlyWithoutShowingThePassword) {
  std::string uri = "postgresql://postgres:hunter2@127.0.0.1:" + std::to_string(pg.port()) + "/nosuchdb";
  CommandResult r = run_command(build_dir() + "/bin/ttserver query --db " + shellQuoted(uri) + " 2>&1");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("cannot connect to postgresql://...@127.0.0.1:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;

  ServerProcess server("postgresql://postgres:hunter2@127.0.0.1:" + std::to_string(pg.port()) + "/tt");
  ASSERT_TRUE(server.start()) << server.startLine();
  EXPECT_NE(server.startLine().find("store postgresql://postgres@127.0.0.1:" + std::to_string(pg.port()) + "/tt"),
            std::string::npos)
      << server.startLine();
  EXPECT_EQ(server.startLine().find("hunter2"), std::string::npos);
}

// Both stores keep only the newest bad frames they are told to keep, and still count
// every one they were given.
TEST_F(PgStore, BothStoresKeepTheNewestBadFramesAndCountAll) {
  const std::string sqlitePath = root.path() + "/events.db";
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Store>()> open;
    std::function<std::string()> reasons;  // of the rows kept, oldest first
  };
  const std::vector<Case> stores = {
      {"sqlite", [&] { return openSqliteStore(sqlitePath); },
       [&] {
         CommandResult r = run_command("sqlite3 " + shellQuoted(sqlitePath + "/000001.block") +  // the head
                                       " \"SELECT group_concat(reason, ',') FROM (SELECT reason FROM bad_frames ORDER BY id)\"");
         return r.out.substr(0, r.out.find('\n'));
       }},
      {"postgresql", [&] { return openPostgresStore(pg.uri()); },
       [&] {
         std::string out;
         EXPECT_TRUE(pg.query("SELECT string_agg(reason, ',' ORDER BY id) FROM bad_frames", out));
         return out;
       }},
  };
  for (const Case& c : stores) {
    auto store = c.open();
    for (int i = 1; i <= 8; ++i) store->recordBadFrame("127.0.0.1:1", "r" + std::to_string(i));
    store->keepNewestBadFrames(5);
    store->recordBadFrame("127.0.0.1:1", "r9");
    store->keepNewestBadFrames(5);
    EXPECT_EQ(store->badFrameCount(), 9u) << c.name;
    EXPECT_EQ(c.reasons(), "r5,r6,r7,r8,r9") << c.name;
    store.reset();
    EXPECT_EQ(c.open()->badFrameCount(), 9u) << c.name << ": the count of those let go is stored";
  }
}

// The figures /metrics shows: the day partitions the store made (each batch's days and
// the day after its newest), their bytes, and the newest event's time whatever the
// order events arrive in; an ordered read of the newest share comes from an index.
TEST_F(PgStore, FiguresReportThePartitionsMadeAndTheNewestEvent) {
  auto store = openPostgresStore(pg.uri());
  SessionId session{};
  session[0] = 9;
  uint64_t seq = 0;
  auto at = [](int64_t day, uint32_t second) { return static_cast<uint32_t>(day * 86400 + second); };
  struct Step {
    const char* what;
    std::vector<uint32_t> seconds;  // one event each, in this order
    uint64_t partitions;
    std::optional<double> newest;
  };
  const Step steps[] = {
      {"an empty store", {}, 0, std::nullopt},
      {"the newest event first in its batch", {at(20000, 500), at(20000, 20), at(20000, 499)}, 2,
       at(20000, 500) + 0.5},
      {"late events of older days", {at(19990, 7), at(19995, 7)}, 5, at(20000, 500) + 0.5},
      {"the day made ahead fills", {at(20001, 3600)}, 6, at(20001, 3600) + 0.5},
  };
  for (const Step& step : steps) {
    std::vector<IncomingEvent> batch;
    for (uint32_t s : step.seconds) {
      IncomingEvent in;
      in.session = session;
      in.seq = ++seq;
      in.event = flowEvent("T" + std::to_string(seq), 3, s, 0x80000000u);
      batch.push_back(in);
    }
    if (!batch.empty()) {
      ASSERT_EQ(store->insertBatch(batch).stored, batch.size()) << step.what;
    }
    std::optional<StoreFigures> f = store->figures();
    ASSERT_TRUE(f) << step.what;
    EXPECT_FALSE(f->countsEvents) << step.what;
    ASSERT_EQ(f->byState.size(), 1u) << step.what;
    EXPECT_EQ(f->byState[0].state, "partition");
    EXPECT_EQ(f->byState[0].parts, step.partitions) << step.what;
    EXPECT_EQ(f->byState[0].bytes > 0, step.partitions > 0) << step.what;
    EXPECT_EQ(f->newestEventSeconds, step.newest) << step.what;
  }
  std::string plan;
  ASSERT_TRUE(pg.query("SET enable_seqscan = off; EXPLAIN (FORMAT JSON) SELECT last_seconds, last_fraction "
                       "FROM transactions ORDER BY last_seconds DESC, last_fraction DESC LIMIT 1",
                       plan))
      << pg.why();
  EXPECT_NE(plan.find("_last_seconds_last_fraction_idx\""), std::string::npos) << plan;
  EXPECT_EQ(plan.find("\"Node Type\": \"Sort\""), std::string::npos) << "read in index order, unsorted: " << plan;
}

// /metrics of a server on PostgreSQL: the partitions and their bytes, no events line
// (only an estimate could fill it), and the newest event the server stored.
TEST_F(PgStore, MetricsShowThePartitionsAndTheNewestEvent) {
  struct Stopped {
    pid_t pid = -1;
    ~Stopped() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } server;
  const std::string text = startTtserver(
      {"--listen", "tcp:127.0.0.1:0", "--db", pg.uri(), "--http", "127.0.0.1:0"}, server.pid,
      {"viewer on", "listening on"});
  const int httpPort = portAfter(text, "viewer on http://127.0.0.1:");
  const int eventPort = portAfter(text, "listening on tcp:127.0.0.1:");
  ASSERT_TRUE(httpPort > 0 && eventPort > 0) << text;
  deliver("tcp:127.0.0.1:" + std::to_string(eventPort),
          {flowEvent("M", 3, 1700000000), flowEvent("M", 5, 1700000042, 0x40000000u), flowEvent("N", 3, 1700000001)});
  httplib::Client viewer("127.0.0.1", httpPort);
  auto scrape = viewer.Get("/metrics");
  ASSERT_TRUE(scrape);
  const std::string& body = scrape->body;
  for (const char* line : {"\ntrelmon_ttserver_store_blocks{state=\"partition\"} 2\n",
                           "\ntrelmon_ttserver_newest_event_timestamp_seconds 1700000042.250\n"})
    EXPECT_NE(body.find(line), std::string::npos) << line << " in\n" << body;
  const std::string bytes = "\ntrelmon_ttserver_store_block_bytes{state=\"partition\"} ";
  const size_t at = body.find(bytes);
  ASSERT_NE(at, std::string::npos) << body;
  EXPECT_GT(std::stoull(body.substr(at + bytes.size())), 0u) << body;
  EXPECT_EQ(body.find("trelmon_ttserver_store_block_events"), std::string::npos) << body;
}

// A server that takes events stores the summaries of the closed days it finds, beside
// ingest and without being asked; a new reader's flows page then reads them.
TEST_F(PgStore, AServerStoresTheSummariesOfClosedDays) {
  std::vector<IncomingEvent> events;
  for (uint32_t day = 3; day < 6; ++day) {
    const std::string id = "d" + std::to_string(day);
    events.push_back(IncomingEvent{SessionId{}, events.size() + 1, flowEvent(id, 5, day * 86400 + 60)});
    events.push_back(IncomingEvent{SessionId{}, events.size() + 1, flowEvent(id, 4, day * 86400 + 90)});
  }
  ASSERT_EQ(openPostgresStore(pg.uri())->insertBatch(events).stored, 6u);
  ServerProcess server(pg.uri());
  ASSERT_TRUE(server.start()) << server.startLine();
  std::string days;
  EXPECT_TRUE(eventually([&] {
    return pg.query("SELECT string_agg(day::text, ',' ORDER BY day) FROM day_summaries", days) && days == "3,4,5,6";
  }, std::chrono::seconds(60))) << "days 3 to 5, and 6 made ahead: " << days;
  EXPECT_EQ(server.stop(SIGTERM), 0);
  const FlowDigests digests = openPostgresStore(pg.uri(), StoreAccess::ReadOnly)->flowDigests(std::nullopt, 10);
  ASSERT_EQ(digests.flows.size(), 3u) << "flow-d3 to flow-d5";
  for (const FlowDigest& f : digests.flows) EXPECT_EQ(f.transactions, 1u) << f.name;
}

// A server stopped while it works out a day's summary stops at once: the fold under
// way is cancelled, not waited for (here it waits for a table another session holds).
TEST_F(PgStore, AServerStopsAtOnceWhileItSummarisesADay) {
  std::vector<IncomingEvent> events = {IncomingEvent{SessionId{}, 1, flowEvent("d3", 5, 3 * 86400 + 60)}};
  ASSERT_EQ(openPostgresStore(pg.uri())->insertBatch(events).stored, 1u);
  PGconn* holder = PQconnectdb(pg.uri().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN; LOCK TABLE transactions_p19700104 IN ACCESS EXCLUSIVE MODE"));
  ServerProcess server(pg.uri());
  ASSERT_TRUE(server.start()) << server.startLine();
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'ttserver' AND wait_event_type = 'Lock'";
  EXPECT_TRUE(eventually([&] {
    std::string n;
    return pg.query(waiting, n) && n != "0";
  })) << "the summary writer never reached the held table";
  // Should the stop wait for the fold, the table is let go after a while all the same.
  std::mutex m;
  std::condition_variable stoppedWake;
  bool stopped = false;
  std::thread release([&] {
    std::unique_lock<std::mutex> lock(m);
    stoppedWake.wait_for(lock, std::chrono::seconds(30), [&] { return stopped; });
    PQclear(PQexec(holder, "COMMIT"));
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.stop(SIGTERM), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard<std::mutex> lock(m);
    stopped = true;
  }
  stoppedWake.notify_all();
  release.join();
  PQfinish(holder);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 10000)
      << "milliseconds the stop took: it waited for the fold";
}
