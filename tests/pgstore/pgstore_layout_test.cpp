// The PostgreSQL store's day partitions: searches and error counts answered from its
// indexes as the SQLite store answers them, the flows page from day summaries folded
// or stored (two servers storing them at once, retention and the upgrade from schema
// version 4), retention by whole days while another server keeps writing, two pruners
// at once, two servers racing on one session, and the upgrade of a database written
// by the single-table layout (schema version 2) with every event, id, mark and bad
// frame kept.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <ctime>
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <tuple>

#include "pg_server.h"
#include "temp_root.h"
#include "tt_samples.h"
#include "ttstore/flow_digest.h"
#include "ttstore/store.h"
#include "ttwire.h"
#include "waiting.h"

using namespace trelmon::testing;
using namespace trelmon::tt;

namespace {

constexpr uint32_t kDay = 86400;

SessionId session(uint8_t n) {
  SessionId s{};
  s[0] = n;
  s[15] = 0xA5;
  return s;
}

std::vector<IncomingEvent> inSession(const SessionId& sid, uint64_t firstSeq, const std::vector<Event>& events) {
  std::vector<IncomingEvent> out;
  for (const Event& e : events) out.push_back(IncomingEvent{sid, firstSeq++, e});
  return out;
}

// Waits until the millisecond clock has moved on, so that what is recorded next is
// later than what was stored before, as the error windows compare them.
void nextMillisecond() {
  using namespace std::chrono;
  const auto start = time_point_cast<milliseconds>(system_clock::now());
  while (time_point_cast<milliseconds>(system_clock::now()) <= start + milliseconds(1)) {
  }
}

using Summary = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, uint32_t,
                           uint32_t, uint32_t, uint32_t, uint64_t, bool, uint64_t>;
Summary fields(const TransactionSummary& t) {
  return {t.flowId, t.flowName, t.executionGroup, t.server, t.component, t.queueManager, t.firstSeconds,
          t.firstFraction, t.lastSeconds, t.lastFraction, t.eventCount, t.ended, t.errors};
}
std::vector<Summary> fields(const std::vector<TransactionSummary>& ts) {
  std::vector<Summary> out;
  for (const TransactionSummary& t : ts) out.push_back(fields(t));
  return out;
}
// What the flows page's scan gives of each transaction.
using ScanRow = std::tuple<std::string, std::string, uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, bool, uint64_t>;
std::vector<ScanRow> scan(Store& from, const std::optional<std::string>& name) {
  std::vector<ScanRow> rows;
  from.eachTransaction(name, [&](const TransactionSummary& t) {
    rows.emplace_back(t.flowId, t.flowName, t.firstSeconds, t.firstFraction, t.lastSeconds, t.lastFraction,
                      t.eventCount, t.ended, t.errors);
  });
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Flows linked by every kind of identifier, a flow that ends, one that goes on in a
// later batch, one without a name, and 40 flows two hours apart over more than three
// days (so that the newest page is looked for in more than one window).
std::vector<Event> firstBatch() {
  std::vector<Event> out;
  Event a0 = flowEvent("A", 5, 5 * kDay + 100);
  a0.horizontalStitchIds = {{"MessageID", std::string("\x01\x00\x02", 3)}, {"QueueManagerName", "QM1"}};
  Event a1 = flowEvent("A", 4, 5 * kDay + 101);
  a1.horizontalLinkId = "SFID=77,FromSOCode=2";
  Event b0 = flowEvent("B", 5, 5 * kDay + 102);
  b0.horizontalStitchIds = {{"MessageID", std::string("\x01\x00\x02", 3)}, {"ZKMBID", "zk1"}};
  b0.horizontalLinkId = "SFID=77,FromSOCode=3";
  Event c0 = flowEvent("C", 5, 5 * kDay + 103);
  c0.horizontalStitchIds = {{"ZKMBID", "zk1"}};
  Event unnamed = flowEvent("U", 5, 5 * kDay + 104);
  unnamed.verticalContext.clear();
  for (Event* e : {&a0, &a1, &b0, &c0, &unnamed}) out.push_back(*e);
  for (uint32_t i = 0; i < 40; ++i) {
    Event e = flowEvent("spread" + std::to_string(i), 5, 2 * kDay + i * 7200, i);
    if (i % 3 == 0) e.horizontalStitchIds = {{"MessageID", "m" + std::to_string(i / 6)}};
    out.push_back(e);
  }
  return out;
}
std::vector<Event> secondBatch() {
  Event b1 = flowEvent("B", 4, 5 * kDay + 90);  // earlier than B's first event so far
  b1.verticalContext = {{"TransactionName", "renamed"}};
  Event c1 = flowEvent("C", 5, 5 * kDay + 200);
  Event late = flowEvent("spread3", 4, 6 * kDay);  // spread3 goes on into another day
  return {b1, c1, late};
}

class PgLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pg.start()) << pg.why();
    ASSERT_TRUE(pg.createDatabase("tt")) << pg.why();
  }
  std::string count(const std::string& sql) {
    std::string out;
    EXPECT_TRUE(pg.query(sql, out)) << pg.why();
    return out;
  }
  PgServer pg;
  TempRoot root;
};

}  // namespace

// The same batches and bad frames into both stores; every search and the flows page's
// scan, error counts included, answer alike.
TEST_F(PgLayout, SearchesAndErrorsAnswerAsTheSqliteStoreDoes) {
  auto postgres = openPostgresStore(pg.uri());
  auto sqlite = openSqliteStore(root.path() + "/events.db");
  for (Store* store : {postgres.get(), sqlite.get()}) {
    store->insertBatch(inSession(session(1), 1, firstBatch()));
    nextMillisecond();
    store->recordSessionBadFrame(session(1), "127.0.0.1:1", "bad length");
    store->recordSessionBadFrame(session(2), "127.0.0.1:2", "bad length");  // sent nothing stored
    store->recordBadFrame("127.0.0.1:3", "no hello");
    nextMillisecond();
    store->insertBatch(inSession(session(1), 46, secondBatch()));
  }
  auto query = [](auto fill) {
    TransactionQuery q;
    fill(q);
    return q;
  };
  const std::vector<std::pair<const char*, TransactionQuery>> queries = {
      {"newest page", query([](TransactionQuery&) {})},
      {"a small first page", query([](TransactionQuery& q) { q.limit = 5; })},
      {"a later page", query([](TransactionQuery& q) { q.limit = 5, q.offset = 5; })},
      {"a page deep in the past", query([](TransactionQuery& q) { q.limit = 7, q.offset = 30; })},
      {"past the end", query([](TransactionQuery& q) { q.offset = 100; })},
      {"one flow", query([](TransactionQuery& q) { q.flowId = "B"; })},
      {"no such flow", query([](TransactionQuery& q) { q.flowId = "nope"; })},
      {"message id", query([](TransactionQuery& q) { q.messageId = std::string("\x01\x00\x02", 3); })},
      {"zkmbid", query([](TransactionQuery& q) { q.zkmbid = "zk1"; })},
      {"sfid", query([](TransactionQuery& q) { q.sfid = "77"; })},
      {"two identifiers", query([](TransactionQuery& q) { q.zkmbid = "zk1", q.sfid = "77"; })},
      {"identifier and name", query([](TransactionQuery& q) { q.messageId = "m2", q.flowName = "spread1"; })},
      {"part of a name", query([](TransactionQuery& q) { q.flowName = "spread1"; })},
      {"either of two names", query([](TransactionQuery& q) { q.flowName = "flow-A", q.flowNameBytes = "renamed"; })},
      {"from a time", query([](TransactionQuery& q) { q.fromSeconds = 4 * kDay; })},
      {"up to a time", query([](TransactionQuery& q) { q.toSeconds = 3 * kDay, q.limit = 4; })},
      {"a time window", query([](TransactionQuery& q) { q.fromSeconds = 3 * kDay, q.toSeconds = 4 * kDay; })},
      {"a window with no flow", query([](TransactionQuery& q) { q.fromSeconds = 9 * kDay; })},
  };
  for (const auto& [what, q] : queries) {
    TransactionPage fromPg = postgres->findTransactions(q);
    TransactionPage fromSqlite = sqlite->findTransactions(q);
    EXPECT_EQ(fields(fromPg.items), fields(fromSqlite.items)) << what;
    EXPECT_EQ(fromPg.more, fromSqlite.more) << what;
  }
  // What the comparison holds: the searches found something, and errors were counted.
  EXPECT_EQ(sqlite->findTransactions(queries[1].second).items.size(), 5u);
  EXPECT_TRUE(sqlite->findTransactions(queries[3].second).more);
  const TransactionSummary b = postgres->findTransactions(queries[5].second).items.at(0);
  EXPECT_EQ(fields(b), Summary("B", "flow-B", "group1", "host1", "Sarnet Message Broker", "", 5 * kDay + 90, 0,
                               5 * kDay + 102, 0, 2, true, 1))
      << "its sender sent a bad frame before its end arrived";
  EXPECT_EQ(postgres->transaction("C")->summary.errors, 1u) << "still open when its sender sent a bad frame";

  for (const std::optional<std::string>& name :
       {std::optional<std::string>(), std::optional<std::string>("flow-B"), std::optional<std::string>("")}) {
    EXPECT_EQ(scan(*postgres, name), scan(*sqlite, name)) << (name ? *name : "every flow");
  }
  EXPECT_EQ(scan(*sqlite, std::string("")).size(), 1u) << "the flow without a name";
  EXPECT_EQ(std::get<8>(scan(*sqlite, std::string("flow-C")).at(0)), 1u) << "errors are compared";
  for (const char* flow : {"A", "B", "C", "spread3", "nope"}) {
    std::optional<Transaction> p = postgres->transaction(flow), s = sqlite->transaction(flow);
    ASSERT_EQ(p.has_value(), s.has_value()) << flow;
    if (!p) continue;
    EXPECT_EQ(fields(p->summary), fields(s->summary)) << flow;
    ASSERT_EQ(p->events.size(), s->events.size()) << flow;
    for (size_t i = 0; i < p->events.size(); ++i) EXPECT_EQ(p->events[i].event, s->events[i].event) << flow;
  }
  EXPECT_TRUE(postgres->check().clean());
}

// What the flows page shows of each name, in a form two stores can be compared by.
using DigestRow = std::tuple<std::string, uint64_t, uint64_t, uint64_t, double, double, uint64_t, double, double,
                             double, std::map<int64_t, std::tuple<uint64_t, double, double>>, std::vector<std::string>>;
std::vector<DigestRow> digestRows(const FlowDigests& digests) {
  std::vector<DigestRow> out;
  for (const FlowDigest& f : digests.flows) {
    std::map<int64_t, std::tuple<uint64_t, double, double>> minutes;
    for (const auto& [minute, m] : f.minutes) minutes[minute] = {m.transactions, m.totalMs, m.maxMs};
    std::vector<std::string> slowest;
    for (const TransactionSummary& t : f.slowest) slowest.push_back(t.flowId);
    out.emplace_back(f.name, f.transactions, f.open, f.failed, f.firstStartMs, f.lastStartMs, f.durations.count(),
                     f.durations.min(), f.durations.max(), f.durations.quantile(0.5), minutes, slowest);
  }
  return out;
}

// The flows page from day summaries: closed days (long past) summarised, today's rows
// and the transactions that cross midnight or have not ended folded at each read, a
// late event that makes a closed day's transaction cross into the next day, and a bad
// frame that fails an open transaction of a closed day. Each transaction counts once: as SQLite
// counts them, and as the fold of every transaction does (after the late event, only
// the latter: SQLite's block keeps a transaction counted as it was when it ended).
// Alike whether the closed days were folded by the reader itself or stored by a
// writer and read by a new reader, and whatever stored summary went stale or damaged.
TEST_F(PgLayout, FlowDigestsFromDaySummariesAnswerAsTheSqliteStoreDoes) {
  const uint32_t today = static_cast<uint32_t>(std::time(nullptr)) / kDay * kDay;
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  auto flow = [](const std::string& id, const std::string& name, int type, uint32_t second) {
    Event e = flowEvent(id, type, second);
    e.verticalContext = {{"TransactionName", name}};
    return e;
  };
  const std::vector<Event> first = {
      flow("w1", "orders", 5, 5 * kDay + 100),  flow("w1", "orders", 4, 5 * kDay + 160),    // whole in a day
      flow("w2", "orders", 5, 5 * kDay + 3000), flow("w2", "orders", 4, 5 * kDay + 3001),  // whole, quick
      flow("w3", "billing", 5, 7 * kDay + 50),  flow("w3", "billing", 4, 7 * kDay + 900),
      flow("mid", "orders", 5, 6 * kDay - 30),  flow("mid", "orders", 4, 6 * kDay + 30),    // crosses midnight
      flow("open", "billing", 5, 6 * kDay + 10),                                           // never ends
      flow("long", "billing", 5, today - 2 * kDay + 5), flow("long", "billing", 6, today - kDay + 5),
      flow("long", "billing", 4, now - 10),                                                // into today
      flow("t1", "orders", 5, now - 100),       flow("t1", "orders", 4, now - 40),         // today
      flow("t2", "", 5, now - 20),                                                         // today, no name
  };
  const std::vector<Event> second = {flow("w3", "billing", 6, 8 * kDay + 10)};  // late: w3 crosses midnight
  auto postgres = openPostgresStore(pg.uri());
  auto sqlite = openSqliteStore(root.path() + "/events.db");
  auto reader = openPostgresStore(pg.uri(), StoreAccess::ReadOnly);  // keeps its summaries between reads
  auto newReader = [&] { return openPostgresStore(pg.uri(), StoreAccess::ReadOnly); };
  const auto never = [] { return false; };
  const std::vector<std::optional<std::string>> names = {std::nullopt, std::string("orders"),
                                                         std::string("billing"), std::string("")};
  auto compare = [&](Store& from, const char* when, bool withSqlite) {
    for (const auto& name : names) {
      const std::vector<DigestRow> summarised = digestRows(from.flowDigests(name, 100));
      EXPECT_EQ(summarised, digestRows(from.StoreReader::flowDigests(name, 100)))
          << when << ", against every transaction, name " << (name ? *name : "any");
      if (withSqlite) {
        EXPECT_EQ(summarised, digestRows(sqlite->flowDigests(name, 100)))
            << when << ", against SQLite, name " << (name ? *name : "any");
      }
    }
  };
  for (Store* store : {postgres.get(), sqlite.get()}) {
    store->insertBatch(inSession(session(1), 1, first));
    nextMillisecond();
    store->recordSessionBadFrame(session(1), "127.0.0.1:1", "bad length");  // fails "open" and "t2"
    store->insertBatch(inSession(session(2), 1, {flow("open2", "billing", 5, 11 * kDay + 500)}));
  }
  compare(*reader, "first read", true);
  EXPECT_EQ(count("SELECT count(*) FROM day_summaries"), "0") << "a reader never writes";
  const uint64_t stored = postgres->storeSummaries(never);
  EXPECT_GE(stored, 5u) << "days 5, 6, 7, 11 and 12 at least";
  EXPECT_EQ(count("SELECT count(*) FROM day_summaries"), std::to_string(stored));
  EXPECT_EQ(postgres->storeSummaries(never), 0u) << "a fresh stored summary is not worked out again";
  compare(*newReader(), "from stored summaries", true);
  const std::vector<DigestRow> before = digestRows(reader->flowDigests(std::nullopt, 100));
  ASSERT_EQ(before.size(), 3u) << "the names, and the transactions without one";
  EXPECT_EQ(std::get<1>(before[2]), 4u) << "orders: w1, w2, mid and t1, each once";
  EXPECT_EQ(std::get<1>(before[1]), 4u) << "billing: w3, open, open2 and long, each once";
  EXPECT_EQ(std::get<3>(before[1]), 1u) << "billing: open failed";

  for (Store* store : {postgres.get(), sqlite.get()}) {
    store->insertBatch(inSession(session(1), 16, second));
    nextMillisecond();
    store->recordSessionBadFrame(session(2), "127.0.0.1:2", "bad length");  // fails open2, in a closed day
  }
  compare(*reader, "after a late event", false);
  compare(*newReader(), "after a late event, the stored summaries stale", false);
  EXPECT_EQ(postgres->storeSummaries(never), 2u) << "days 8 and 9, new; the stale ones once they hold for a pass";
  compare(*newReader(), "some stored summaries stale", false);
  EXPECT_EQ(postgres->storeSummaries(never), 3u)
      << "days 6 and 11 (open transactions, a new bad frame) and 7 (a late neighbour)";
  compare(*newReader(), "from summaries stored again", false);
  ASSERT_TRUE(pg.exec("UPDATE day_summaries SET digests = substr(digests, 1, 40) WHERE day = 7"));
  compare(*newReader(), "a damaged stored summary folded instead", false);
  const std::vector<DigestRow> after = digestRows(reader->flowDigests(std::string("billing"), 100));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(std::get<1>(after[0]), 4u) << "w3 still counts once";
  EXPECT_EQ(std::get<10>(after[0]).at(7 * 1440), std::make_tuple(uint64_t{1}, 86360000.0, 86360000.0))
      << "w3, in the minute it started, now lasts most of a day";
  EXPECT_EQ(std::get<3>(after[0]), 3u) << "w3 went on after its sender's bad frame, and open2 failed";

  // The closed days are not read again: rows taken away behind the store's back (no
  // batch, so no late write) still count in the summarised answer, not in the fold.
  ASSERT_TRUE(pg.exec("DELETE FROM transactions WHERE flow_id = 'w1'"));
  EXPECT_EQ(std::get<1>(digestRows(reader->flowDigests(std::string("orders"), 100)).at(0)), 4u);
  EXPECT_EQ(std::get<1>(digestRows(newReader()->flowDigests(std::string("orders"), 100)).at(0)), 4u)
      << "a new reader takes day 5's stored summary";
  EXPECT_EQ(std::get<1>(digestRows(reader->StoreReader::flowDigests(std::string("orders"), 100)).at(0)), 3u);
}

// Transactions over days first..last (long closed), two a day, one of each day
// crossing into the next.
std::vector<IncomingEvent> closedDays(uint32_t first, uint32_t last) {
  std::vector<Event> events;
  for (uint32_t day = first; day <= last; ++day) {
    const std::string d = std::to_string(day);
    events.push_back(flowEvent("whole" + d, 5, day * kDay + 600));
    events.push_back(flowEvent("whole" + d, 4, day * kDay + 660 + day));
    events.push_back(flowEvent("night" + d, 5, (day + 1) * kDay - 10));
    events.push_back(flowEvent("night" + d, 4, (day + 1) * kDay + 10));
  }
  return inSession(session(7), 1, events);
}

// Whether the flows page of a new reader (from the stored summaries, or folding what
// has none) equals the fold of every transaction.
void expectDigestsAsTheFold(const std::string& uri, const char* when) {
  auto reader = openPostgresStore(uri, StoreAccess::ReadOnly);
  const std::vector<DigestRow> summarised = digestRows(reader->flowDigests(std::nullopt, 100));
  EXPECT_FALSE(summarised.empty()) << when;
  EXPECT_EQ(summarised, digestRows(reader->StoreReader::flowDigests(std::nullopt, 100))) << when;
}

// The summary lock of a day, held by another server working it out.
class HeldDayLock {
 public:
  HeldDayLock(const std::string& uri, int64_t day) : c_(PQconnectdb(uri.c_str())) {
    const std::string sql = "BEGIN; SELECT pg_advisory_xact_lock(1953788781, " + std::to_string(day) + ")";
    PGresult* r = PQexec(c_, sql.c_str());
    held_ = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
  }
  ~HeldDayLock() { PQfinish(c_); }
  bool held() const { return held_; }

 private:
  PGconn* c_;
  bool held_ = false;
};

// Two servers storing closed days' summaries at once: each day is stored once, by one
// of them; a day whose lock another server holds is skipped, and stored by a later pass.
TEST_F(PgLayout, TwoServersStoreEachDaySummaryOnce) {
  ASSERT_EQ(openPostgresStore(pg.uri())->insertBatch(closedDays(40, 51)).stored, 48u);
  const auto never = [] { return false; };
  std::atomic<uint64_t> stored{0};
  {
    HeldDayLock other(pg.uri(), 45);
    ASSERT_TRUE(other.held());
    auto server = [&] {
      try {
        stored += openPostgresStore(pg.uri())->storeSummaries(never);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    };
    std::thread first(server), second(server);
    first.join();
    second.join();
  }
  EXPECT_EQ(stored.load(), 13u) << "days 40 to 53 (made ahead) but 45, each once";
  EXPECT_EQ(count("SELECT count(*) FROM day_summaries WHERE day = 45"), "0");
  EXPECT_EQ(openPostgresStore(pg.uri())->storeSummaries(never), 1u) << "day 45, once its lock is free";
  EXPECT_EQ(count("SELECT count(*) FROM day_summaries"), "14");
  expectDigestsAsTheFold(pg.uri(), "every closed day stored");
}

// Retention drops a summarised day's stored summary with the day; the day after it
// (whose edge crossed from it) still answers right.
TEST_F(PgLayout, RetentionDropsADaysStoredSummaryWithTheDay) {
  auto writer = openPostgresStore(pg.uri());
  ASSERT_EQ(writer->insertBatch(closedDays(20, 22)).stored, 12u);
  ASSERT_EQ(writer->storeSummaries([] { return false; }), 5u) << "days 20 to 24 (made ahead)";
  PruneCursor cursor;
  EXPECT_EQ(writer->pruneStep(21 * kDay, cursor, 1).events, 3u) << "day 20: whole20, and night20's start";
  EXPECT_EQ(count("SELECT string_agg(day::text, ',' ORDER BY day) FROM day_summaries"), "21,22,23,24");
  expectDigestsAsTheFold(pg.uri(), "day 20 dropped");
  // A summary that raced the detach (stored for a day no longer attached) goes at the
  // next pass, and is never read meanwhile.
  ASSERT_TRUE(pg.exec("INSERT INTO day_summaries SELECT 20, late_stamp, bad_stamp, has_open, form, digests, made_ms "
                      "FROM day_summaries WHERE day = 21"));
  expectDigestsAsTheFold(pg.uri(), "a summary of a detached day");
  EXPECT_EQ(writer->storeSummaries([] { return false; }), 0u) << "day 21 went stale: stored at the next pass";
  EXPECT_EQ(writer->storeSummaries([] { return false; }), 1u) << "day 21: its neighbour's late writes went with it";
  EXPECT_EQ(count("SELECT string_agg(day::text, ',' ORDER BY day) FROM day_summaries"), "21,22,23,24");
}

// A database of schema version 4 (without stored summaries) is upgraded by a server
// that takes events, keeping its data; readers refuse it until then.
TEST_F(PgLayout, UpgradeOfVersion4KeepsItsDataAndStoresSummaries) {
  ASSERT_EQ(openPostgresStore(pg.uri())->insertBatch(closedDays(30, 32)).stored, 12u);
  ASSERT_TRUE(pg.exec("DROP TABLE day_summaries; UPDATE ttserver_schema SET version = 4"));
  EXPECT_THROW(openPostgresStore(pg.uri(), StoreAccess::ReadOnly), std::runtime_error);
  auto writer = openPostgresStore(pg.uri());
  EXPECT_EQ(count("SELECT version FROM ttserver_schema"), "5");
  EXPECT_EQ(count("SELECT count(*) FROM events"), "12");
  EXPECT_EQ(writer->storeSummaries([] { return false; }), 5u) << "days 30 to 34 (made ahead)";
  expectDigestsAsTheFold(pg.uri(), "after the upgrade");
}

// A batch of one day copies into that day's partitions, never into one a pruner has
// detached and not yet dropped: it waits for the day to be made again.
TEST_F(PgLayout, ABatchNeverLandsInADetachedDay) {
  auto writer = openPostgresStore(pg.uri());
  ASSERT_EQ(writer->insertBatch(inSession(session(1), 1, {flowEvent("old", 5, 20 * kDay)})).stored, 1u);
  // A pruner's first step: the day leaves the partitioned tables.
  ASSERT_TRUE(pg.exec("ALTER TABLE events DETACH PARTITION events_p19700121;"
                      "ALTER TABLE transactions DETACH PARTITION transactions_p19700121;"
                      "ALTER TABLE links DETACH PARTITION links_p19700121"));
  const std::string rollbacks = "SELECT xact_rollback FROM pg_stat_database WHERE datname = current_database()";
  const long long before = std::stoll(count(rollbacks));
  InsertResult late;
  std::thread batch([&] {
    try {
      late = writer->insertBatch(inSession(session(1), 2, {flowEvent("late", 5, 20 * kDay + 9)}));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  // Its second step, once the batch has been refused: the detached tables go.
  const bool refused = eventually([&] { return std::stoll(count(rollbacks)) > before; }, std::chrono::seconds(20));
  ASSERT_TRUE(pg.exec("DROP TABLE events_p19700121, transactions_p19700121, links_p19700121"));
  batch.join();
  EXPECT_TRUE(refused) << "the batch went into the detached day";
  EXPECT_EQ(late.stored, 1u);
  EXPECT_EQ(count("SELECT string_agg(convert_from(flow_id, 'UTF8'), ',') FROM events"), "late")
      << "stored in the day made again";
}

// Retention drops whole days from every table, while a second store (another server)
// that had already made the dropped day's partitions goes on writing to it.
TEST_F(PgLayout, RetentionDropsWholeDaysWhileAnotherServerWrites) {
  auto writer = openPostgresStore(pg.uri());
  auto pruner = openPostgresStore(pg.uri());
  std::vector<Event> events;
  for (uint32_t day = 10; day < 13; ++day)
    for (int i = 0; i < 3; ++i) events.push_back(flowEvent("d" + std::to_string(day), 5, day * kDay + 60 * i));
  events.push_back(flowEvent("night", 5, 12 * kDay - 1));  // the last second of day 11
  events.push_back(flowEvent("night", 4, 12 * kDay));      // and the first of day 12
  ASSERT_EQ(writer->insertBatch(inSession(session(1), 1, events)).stored, events.size());
  EXPECT_EQ(count("SELECT count(*) FROM pg_inherits WHERE inhparent = 'events'::regclass"), "4")
      << "days 10 to 12, and day 13 made ahead";

  struct Step {
    const char* what;
    uint32_t before;
    uint64_t transactions, events;
    bool done;
  };
  const Step steps[] = {
      {"a cut inside day 11 drops day 10 only", 11 * kDay + 5, 1, 3, false},
      {"then nothing that ends before the cut", 11 * kDay + 5, 0, 0, true},
      {"a cut at the end of day 11 drops it, and 'night' in part", 12 * kDay, 1, 4, false},
      {"and ends there", 12 * kDay, 0, 0, true},
  };
  for (const Step& s : steps) {
    PruneCursor cursor;
    PruneStep step = pruner->pruneStep(s.before, cursor, 1);
    EXPECT_EQ(step.transactions, s.transactions) << s.what;
    EXPECT_EQ(step.events, s.events) << s.what;
    EXPECT_EQ(cursor.done, s.done) << s.what;
  }
  for (const char* table : {"events", "transactions", "links"})
    EXPECT_EQ(count(std::string("SELECT string_agg(c.relname, ',' ORDER BY c.relname) FROM pg_inherits i "
                                "JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = '") + table +
                    "'::regclass"),
              std::string(table) + "_p19700113," + table + "_p19700114");
  EXPECT_FALSE(writer->transaction("d10"));
  EXPECT_FALSE(writer->transaction("d11"));
  ASSERT_TRUE(writer->transaction("d12"));
  EXPECT_EQ(writer->transaction("d12")->events.size(), 3u);
  EXPECT_EQ(count("SELECT count(*) FROM events"), "4") << "day 12's events, the end of 'night' with them";
  const std::optional<Transaction> night = writer->transaction("night");
  ASSERT_TRUE(night) << "what is left of a transaction across midnight";
  EXPECT_EQ(std::make_tuple(night->summary.firstSeconds, night->summary.eventCount, night->summary.ended,
                            night->events.size()),
            std::make_tuple(12 * kDay, uint64_t{1}, true, size_t{1}));

  // The writer still takes its dropped days for made: a late event of day 10 makes
  // them again instead of failing.
  InsertResult late = writer->insertBatch(inSession(session(1), events.size() + 1, {flowEvent("d10", 4, 10 * kDay)}));
  EXPECT_EQ(late.stored, 1u);
  EXPECT_EQ(writer->transaction("d10")->events.size(), 1u);
  EXPECT_EQ(writer->sessionMarks()[session(1)], events.size() + 1) << "marks are kept through retention";
  EXPECT_TRUE(pruner->check().clean()) << pruner->check().problems.at(0);

  // The first batch of a day made ahead makes the day after it ahead in turn.
  writer->insertBatch(inSession(session(1), events.size() + 2, {flowEvent("d13", 5, 13 * kDay)}));
  EXPECT_EQ(count("SELECT to_regclass('links_p19700115') IS NOT NULL"), "t");
}

// Two servers given the same session's events at once, each resending what it sent
// before with more: every event is stored once, and the marks tell each what is held.
TEST_F(PgLayout, TwoServersRacingOnOneSessionStoreEachEventOnce) {
  constexpr uint64_t kEvents = 2000, kStep = 100;
  std::vector<IncomingEvent> all;
  for (uint64_t seq = 1; seq <= kEvents; ++seq) {
    Event e = flowEvent("race" + std::to_string(seq % 7), 5, 20 * kDay + static_cast<uint32_t>(seq));
    e.transactionId = std::to_string(seq);
    all.push_back(IncomingEvent{session(9), seq, e});
  }
  std::atomic<uint64_t> stored{0};
  std::atomic<int> failures{0};
  auto server = [&] {
    try {
      auto store = openPostgresStore(pg.uri());
      for (uint64_t to = kStep; to <= kEvents; to += kStep) {
        // From a little before what this server last had acknowledged, as a sender
        // that reconnected would resend.
        const uint64_t from = to > 3 * kStep ? to - 3 * kStep : 0;
        InsertResult r =
            store->insertBatch({all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(to)});
        stored += r.stored;
        if (r.marks[session(9)] < to) ++failures;
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  };
  std::thread first(server), second(server);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0) << "a batch left its session's mark below what it sent";
  EXPECT_EQ(stored.load(), kEvents);
  EXPECT_EQ(count("SELECT count(*) FROM events"), std::to_string(kEvents));
  EXPECT_EQ(count("SELECT count(DISTINCT seq) FROM events"), std::to_string(kEvents));
  EXPECT_TRUE(openPostgresStore(pg.uri())->check().clean());
}

// Two pruners at once (two servers given --retention): each day is dropped and counted
// once, and neither fails.
TEST_F(PgLayout, TwoPrunersDropEachDayOnce) {
  auto writer = openPostgresStore(pg.uri());
  std::vector<Event> events;
  for (uint32_t day = 30; day < 36; ++day)
    for (int i = 0; i < 4; ++i) events.push_back(flowEvent("d" + std::to_string(day), 5, day * kDay + 60 * i));
  ASSERT_EQ(writer->insertBatch(inSession(session(3), 1, events)).stored, events.size());
  std::atomic<uint64_t> dropped{0}, transactions{0};
  auto prune = [&] {
    try {
      auto store = openPostgresStore(pg.uri());
      for (PruneCursor cursor; !cursor.done;) {
        PruneStep step = store->pruneStep(36 * kDay, cursor, 64);
        dropped += step.events;
        transactions += step.transactions;
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  };
  std::thread first(prune), second(prune);
  first.join();
  second.join();
  EXPECT_EQ(dropped.load(), events.size());
  EXPECT_EQ(transactions.load(), 6u);
  EXPECT_EQ(count("SELECT count(*) FROM events"), "0");
  EXPECT_EQ(count("SELECT count(*) FROM pg_inherits WHERE inhparent = 'links'::regclass"), "1") << "day 36, made ahead";
}

namespace {

// The tables and one event row of the single-table layout (schema version 2), as that
// layout's ttserver wrote them.
const char* const kLayout2 = R"(
CREATE TABLE events(
  id bigserial PRIMARY KEY, session_id bytea NOT NULL, seq bigint NOT NULL,
  flow_id bytea NOT NULL, type integer NOT NULL, seconds bigint NOT NULL, fraction bigint NOT NULL,
  blocked integer NOT NULL, h_caller integer NOT NULL, v_caller integer NOT NULL,
  transaction_id bytea, h_link bytea, v_link bytea, lists bytea NOT NULL,
  message_id bytea, zkmbid bytea, sfid bytea, CONSTRAINT events_once UNIQUE (session_id, seq));
CREATE INDEX events_flow ON events(flow_id, seconds, fraction, id);
CREATE INDEX events_message_id ON events(message_id, seconds, fraction, id) WHERE message_id IS NOT NULL;
CREATE INDEX events_zkmbid ON events(zkmbid, seconds, fraction, id) WHERE zkmbid IS NOT NULL;
CREATE INDEX events_sfid ON events(sfid, seconds, fraction, id) WHERE sfid IS NOT NULL;
CREATE TABLE sessions(id bytea PRIMARY KEY, last_seq bigint NOT NULL);
CREATE TABLE bad_frames(id bigserial PRIMARY KEY, at bigint NOT NULL, peer text NOT NULL, reason text NOT NULL);
CREATE TABLE bad_frames_dropped(only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row), count bigint NOT NULL);
INSERT INTO bad_frames_dropped(count) VALUES(3);
INSERT INTO bad_frames(at, peer, reason) VALUES(1000, '127.0.0.1:9', 'bad length');
CREATE TABLE ttserver_schema(version integer NOT NULL);
INSERT INTO ttserver_schema(version) VALUES(2);
)";
const char* const kLayout2Event =
    "INSERT INTO events(id, session_id, seq, flow_id, type, seconds, fraction, blocked, h_caller, v_caller, "
    "transaction_id, h_link, v_link, lists, message_id, zkmbid, sfid) VALUES($1::bigint, $2, $3::bigint, $4, "
    "$5::integer, $6::bigint, $7::bigint, $8::integer, $9::integer, $10::integer, $11, $12, $13, $14, $15, $16, $17)";

std::string lists(const Event& e) {
  std::string out;
  for (const ValueList* l : {&e.transactionData, &e.horizontalStitchIds, &e.verticalStitchIds, &e.horizontalContext,
                             &e.verticalContext})
    encodeList(*l, out);
  return out;
}

bool insertLayout2Event(PGconn* c, int64_t id, const SessionId& sid, uint64_t seq, const std::string& flow,
                        const Event& e) {
  const std::string sfid = e.horizontalLinkId.rfind("SFID=", 0) == 0
                               ? e.horizontalLinkId.substr(5, e.horizontalLinkId.find(',') - 5) : "";
  const std::string values[] = {std::to_string(id), std::string(sid.begin(), sid.end()), std::to_string(seq), flow,
                                std::to_string(e.type), std::to_string(e.seconds), std::to_string(e.fraction),
                                std::to_string(e.blocked), std::to_string(e.horizontalCallerType),
                                std::to_string(e.verticalCallerType), e.transactionId, e.horizontalLinkId,
                                e.verticalLinkId, lists(e), valueOf(e.horizontalStitchIds, "MessageID"),
                                valueOf(e.horizontalStitchIds, "ZKMBID"), sfid};
  const char* pointers[17];
  int lengths[17], formats[17];
  for (int i = 0; i < 17; ++i) {
    const bool bytea = i == 1 || i == 3 || i >= 10;
    // Empty optional columns were stored as NULL (lists, 13, never is).
    const bool null = i >= 10 && i != 13 && values[i].empty();
    pointers[i] = null ? nullptr : values[i].data();
    lengths[i] = static_cast<int>(values[i].size());
    formats[i] = bytea ? 1 : 0;
  }
  PGresult* r = PQexecParams(c, kLayout2Event, 17, nullptr, pointers, lengths, formats, 0);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  return ok;
}

}  // namespace

TEST_F(PgLayout, UpgradeOfTheSingleTableLayoutKeepsEveryEventIdMarkAndBadFrame) {
  ASSERT_TRUE(pg.exec(kLayout2)) << pg.why();
  Event a0 = flowEvent("A", 5, 3 * kDay + 10);
  a0.horizontalStitchIds = {{"MessageID", std::string("\x00\xFF", 2)}, {"QueueManagerName", "QM1"}};
  a0.transactionId = std::string(300, 'x');
  Event a1 = flowEvent("A", 4, 4 * kDay + 1);  // the next day
  a1.horizontalLinkId = "SFID=9,FromSOCode=1";
  Event b0 = flowEvent("B", 5, 3 * kDay + 20, 7);
  b0.horizontalStitchIds = {{"MessageID", std::string("\x00\xFF", 2)}};
  Event none = flowEvent("", 1, 3 * kDay + 30);
  none.verticalLinkId.clear();
  struct Row {
    int64_t id;
    SessionId session;
    uint64_t seq;
    const Event* event;
  };
  const Row rows[] = {{7, session(1), 1, &a0}, {8, session(2), 1, &b0}, {12, session(1), 2, &none},
                      {20, session(1), 3, &a1}};
  PGconn* c = PQconnectdb(pg.uri().c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK);
  for (const Row& r : rows)
    ASSERT_TRUE(insertLayout2Event(c, r.id, r.session, r.seq, flowIdOf(*r.event), *r.event))
        << PQerrorMessage(c);
  PQfinish(c);
  ASSERT_TRUE(pg.exec("SELECT setval('events_id_seq', 20); INSERT INTO sessions VALUES ('\\x01000000000000000000"
                      "0000000000a5', 3), ('\\x020000000000000000000000000000a5', 1)")) << pg.why();

  auto store = openPostgresStore(pg.uri());
  EXPECT_EQ(count("SELECT version FROM ttserver_schema"), "5");
  std::vector<StoredEvent> all;
  store->forEachEvent({}, [&](const StoredEvent& se) {
    all.push_back(se);
    return true;
  });
  ASSERT_EQ(all.size(), 4u);
  for (const Row& r : rows) {
    auto it = std::find_if(all.begin(), all.end(), [&](const StoredEvent& se) { return se.id == r.id; });
    ASSERT_NE(it, all.end()) << "event " << r.id << " keeps its id";
    EXPECT_EQ(it->event, *r.event) << "event " << r.id;
  }
  const TransactionSummary a = store->transaction("A")->summary;
  EXPECT_EQ(fields(a), Summary("A", "flow-A", "group1", "host1", "Sarnet Message Broker", "QM1", 3 * kDay + 10, 0,
                               4 * kDay + 1, 0, 2, true, 0));
  TransactionQuery byMessage;
  byMessage.messageId = std::string("\x00\xFF", 2);
  EXPECT_EQ(store->findTransactions(byMessage).items.size(), 2u);
  TransactionQuery bySfid;
  bySfid.sfid = "9";
  ASSERT_EQ(store->findTransactions(bySfid).items.size(), 1u);
  std::vector<Link> links = store->links({});
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(std::tie(links[0].kind, links[0].fromFlow, links[0].toFlow), std::make_tuple("MessageID", "A", "B"));
  EXPECT_EQ(store->badFrameCount(), 4u) << "the one kept and the three let go";
  EXPECT_EQ(store->sessionMarks(), (std::map<SessionId, uint64_t>{{session(1), 3}, {session(2), 1}}));
  EXPECT_TRUE(store->check().clean());

  // A resend of what the old layout stored is recognised; the next event is stored
  // under the next id.
  InsertResult again = store->insertBatch(inSession(session(1), 1, {a0, none, a1, flowEvent("A", 5, 4 * kDay + 2)}));
  EXPECT_EQ(again.stored, 1u);
  EXPECT_EQ(again.duplicates, 3u);
  EXPECT_EQ(store->transaction("A")->events.back().id, 21);
}
