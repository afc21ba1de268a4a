// Per-block summaries: the flows figures answered from the blocks' summaries equal
// those of every transaction read whole (a transaction across blocks counted once,
// also when an event arrives after its end); a sealed block holds its summary in tables of its own; a case-insensitive search
// pages through matches in every block, each once, newest first.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <tuple>

#include "query/flow_stats.h"
#include "store/sqlite/late_rows.h"
#include "storeops_fixture.h"
#include "ttstore/flow_digest.h"
#include "waiting.h"

using namespace trelmon::testing;
namespace tt = trelmon::tt;

namespace {

// One event of transaction flow (named name) at second `at`; type 5 starts it, 4 ends it.
tt::IncomingEvent eventOf(uint64_t seq, const std::string& flow, const std::string& name, int type, uint32_t at,
                          uint32_t fraction = 0) {
  tt::Event e = flowEvent(flow, type, at, fraction);
  e.verticalContext = {{"TransactionName", name}, {"ApplicationName", "group1"}};
  e.horizontalStitchIds = {{"MessageID", "msg-" + flow}};
  return {session(0x5A), seq, e};
}

// Transactions of several flow names and lengths, stored a few events a batch: short
// ones whole in a block, one that spans the whole run (start first, end last), one that
// never ends, one with no name.
// afterBatch runs after each batch stored.
void fillMixed(tt::Store& store, const std::function<void()>& afterBatch = [] {}) {
  uint64_t seq = 1;
  std::vector<tt::IncomingEvent> batch;
  auto put = [&](const std::string& flow, const std::string& name, int type, uint32_t at, uint32_t fraction = 0) {
    batch.push_back(eventOf(seq++, flow, name, type, at, fraction));
    if (batch.size() == 6) {
      store.insertBatch(batch);
      batch.clear();
      afterBatch();
    }
  };
  put("long", "Settle", 5, kNewTime);
  put("never", "Settle", 5, kNewTime + 1);
  for (int i = 0; i < 60; ++i) {
    const std::string flow = "t" + std::to_string(i);
    const std::string name = i % 3 == 0 ? "Orders" : i % 3 == 1 ? "Payments" : "";
    const uint32_t at = kNewTime + 10 + static_cast<uint32_t>(i * 7);  // minutes apart every 8 or 9
    put(flow, name, 5, at);
    if (i % 4 == 0) put(flow, name, 3, at, 1u << 30);
    put(flow, name, 4, at + static_cast<uint32_t>(i % 5), 1u << 31);
  }
  put("long", "Settle", 3, kNewTime + 500);
  put("long", "Settle", 4, kNewTime + 900);
  if (!batch.empty()) store.insertBatch(batch);
}

void expectSameDigests(const tt::FlowDigests& got, const tt::FlowDigests& want) {
  EXPECT_EQ(got.omittedTransactions, want.omittedTransactions);
  ASSERT_EQ(got.flows.size(), want.flows.size());
  for (size_t i = 0; i < want.flows.size(); ++i) {
    const tt::FlowDigest &g = got.flows[i], &w = want.flows[i];
    SCOPED_TRACE("flow '" + w.name + "'");
    EXPECT_EQ(g.name, w.name);
    EXPECT_EQ(g.transactions, w.transactions);
    EXPECT_EQ(g.open, w.open);
    EXPECT_EQ(g.failed, w.failed);
    EXPECT_DOUBLE_EQ(g.firstStartMs, w.firstStartMs);
    EXPECT_DOUBLE_EQ(g.lastStartMs, w.lastStartMs);
    EXPECT_EQ(g.durations.buckets(), w.durations.buckets());
    EXPECT_DOUBLE_EQ(g.durations.min(), w.durations.min());
    EXPECT_DOUBLE_EQ(g.durations.max(), w.durations.max());
    for (double q : {0.5, 0.95, 0.99}) EXPECT_DOUBLE_EQ(g.durations.quantile(q), w.durations.quantile(q));
    ASSERT_EQ(g.minutes.size(), w.minutes.size());
    for (const auto& [minute, m] : w.minutes) {
      ASSERT_EQ(g.minutes.count(minute), 1u) << minute;
      EXPECT_EQ(g.minutes.at(minute).transactions, m.transactions);
      EXPECT_NEAR(g.minutes.at(minute).totalMs, m.totalMs, 1e-6);
      EXPECT_DOUBLE_EQ(g.minutes.at(minute).maxMs, m.maxMs);
    }
    ASSERT_EQ(g.slowest.size(), w.slowest.size());
    for (size_t k = 0; k < w.slowest.size(); ++k) {
      EXPECT_EQ(g.slowest[k].flowId, w.slowest[k].flowId);
      EXPECT_EQ(g.slowest[k].eventCount, w.slowest[k].eventCount);
    }
  }
}

int64_t integerOf(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return -1;
  int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_finalize(s);
  return v;
}

bool settled(const std::string& dir) { return readFile(dir + "/catalogue").find(" sealing ") == std::string::npos; }

}  // namespace

// A table of block sizes: one head only, a few blocks, a block every few events (the
// long transaction then spans many blocks, and blocks hold only parts of others).
TEST(BlockSummary, FlowFiguresFromSummariesEqualThoseOfEveryTransactionReadWhole) {
  for (uint64_t blockEvents : {100000u, 40u, 7u}) {
    SCOPED_TRACE("blocks of " + std::to_string(blockEvents) + " events");
    TempRoot root;
    const std::string dir = root.path() + "/events.db";
    tt::BlockStoreOptions options;
    options.blockEvents = blockEvents;
    auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, options);
    // The writer's instance asked after every batch: its head's summary is brought up
    // to date from what each batch added and closed.
    fillMixed(*store, [&] { store->flowDigests(std::nullopt, 1000); });
    ASSERT_TRUE(eventually([&] { return settled(dir); }, std::chrono::seconds(60))) << readFile(dir + "/catalogue");
    auto reader = tt::openStore(dir, tt::StoreAccess::ReadOnly);
    const tt::FlowDigests whole = reader->tt::StoreReader::flowDigests(std::nullopt, 1000);
    ASSERT_EQ(whole.flows.size(), 4u);  // "", Orders, Payments, Settle
    EXPECT_EQ(whole.flows[3].transactions, 2u);
    EXPECT_EQ(whole.flows[3].open, 1u);
    expectSameDigests(reader->flowDigests(std::nullopt, 1000), whole);
    expectSameDigests(reader->flowDigests(std::string("Settle"), 1),
                      reader->tt::StoreReader::flowDigests(std::string("Settle"), 1));
    // The writer's own instance (the head through its writing connection) agrees.
    expectSameDigests(store->flowDigests(std::nullopt, 1000), whole);
    // Fewer names than there are: the rest counted, not kept.
    const tt::FlowDigests two = reader->flowDigests(std::nullopt, 2);
    EXPECT_EQ(two.flows.size(), 2u);
    EXPECT_EQ(two.omittedTransactions, 62u - two.flows[0].transactions - two.flows[1].transactions);
  }
}

// An event that arrives after its transaction's end, in the head: the writer's own
// instance, whose head summary had counted the transaction whole, counts it again
// with its new length and events.
TEST(BlockSummary, ALateEventOfAnEndedTransactionChangesTheHeadsFigures) {
  TempRoot root;
  const std::string dir = root.path() + "/events.db";
  auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, tt::BlockStoreOptions{});
  store->insertBatch({eventOf(1, "t1", "Orders", 5, kNewTime), eventOf(2, "t1", "Orders", 4, kNewTime + 1)});
  const tt::FlowDigests before = store->flowDigests(std::nullopt, 10);
  ASSERT_EQ(before.flows.size(), 1u);
  EXPECT_DOUBLE_EQ(before.flows[0].durations.max(), 1000.0);
  store->insertBatch({eventOf(3, "t1", "Orders", 3, kNewTime + 30)});
  const tt::FlowDigests after = store->flowDigests(std::nullopt, 10);
  ASSERT_EQ(after.flows.size(), 1u);
  EXPECT_EQ(after.flows[0].transactions, 1u);
  EXPECT_DOUBLE_EQ(after.flows[0].durations.max(), 30000.0);
  expectSameDigests(after, store->tt::StoreReader::flowDigests(std::nullopt, 10));
}

namespace {

// One event of a late-event case: its transaction, flow name, type, second after
// kNewTime; flagged ones come from a session that a malformed frame then fails.
struct CaseEvent {
  std::string flow, name;
  int type;
  uint32_t at;
  bool failing = false;
};

// Block 1 of every case: Orders transactions o1 to o5 (from second 10 * i, i seconds
// long) and t1 (second 25 to 27, none of the flow's extremes), and a Payments one.
std::vector<CaseEvent> ordersBlock() {
  std::vector<CaseEvent> out;
  for (uint32_t i = 1; i <= 5; ++i) {
    const std::string flow = "o" + std::to_string(i);
    out.push_back({flow, "Orders", 5, 10 * i});
    out.push_back({flow, "Orders", 4, 11 * i});
  }
  out.push_back({"t1", "Orders", 5, 25});
  out.push_back({"t1", "Orders", 4, 27});
  out.push_back({"p1", "Payments", 5, 12});
  out.push_back({"p1", "Payments", 4, 13});
  return out;
}

// Takes the lists of rows taken out of every block, as blocks sealed before they were kept.
void dropTakenRows(const std::string& dir) {
  for (int n = 1;; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/%06d.block", n);
    if (!std::filesystem::exists(dir + name)) break;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir + name).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE IF EXISTS summary_taken", nullptr, nullptr, nullptr), SQLITE_OK) << name;
    sqlite3_close(db);
  }
}

}  // namespace

// Events that arrive after their transaction's end, one batch a block (a block of one
// event rolls before every batch), the last batch in the head: the flows figures, of
// all flows and of one, equal a fold of every transaction (each counted once, whole),
// in the writer's instance (asked after every batch, so it has counted the
// transactions whole before), in a new reader, and in one that finds no list of the
// rows taken (blocks sealed before they were kept).
TEST(BlockSummary, AnEventAfterItsTransactionsEndCountsItOnceWhicheverBlockItLandsIn) {
  const std::vector<CaseEvent> filler = {{"f1", "Filler", 5, 70}, {"f1", "Filler", 4, 71}};
  const struct {
    const char* what;
    std::vector<std::vector<CaseEvent>> blocks;
  } cases[] = {
      {"late in the head", {ordersBlock(), {{"t1", "Orders", 3, 40}}}},
      {"late in a later sealed block", {ordersBlock(), {{"t1", "Orders", 3, 40}}, filler}},
      {"late with an error, then sealed", {ordersBlock(), {{"t1", "Orders", 3, 40, true}}, filler}},
      {"late twice, in a sealed block and the head", {ordersBlock(), {{"t1", "Orders", 3, 40}}, {{"t1", "Orders", 3, 45}}}},
      {"late twice, in two sealed blocks", {ordersBlock(), {{"t1", "Orders", 3, 40}}, {{"t1", "Orders", 3, 45}}, filler}},
      {"its first event after its end (the flow's first start)", {ordersBlock(), {{"o1", "Orders", 5, 5}}, filler}},
      {"its end in a later block", {ordersBlock(), {{"t9", "Orders", 5, 30}}, {{"t9", "Orders", 4, 55}}, filler}},
      {"its end in the head", {ordersBlock(), {{"t9", "Orders", 5, 30}}, {{"t9", "Orders", 4, 55}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    const std::string dir = root.path() + "/events.db";
    tt::BlockStoreOptions options;
    options.blockEvents = 1;
    auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, options);
    uint64_t seq = 1, failingSeq = 1;
    std::set<std::string> orders;
    for (const auto& block : c.blocks) {
      std::vector<tt::IncomingEvent> batch;
      bool failing = false;
      for (const CaseEvent& e : block) {
        batch.push_back(eventOf(e.failing ? failingSeq++ : seq++, e.flow, e.name, e.type, kNewTime + e.at));
        if (e.failing) batch.back().session = session(0x6B);
        failing = failing || e.failing;
        if (e.name == "Orders") orders.insert(e.flow);
      }
      store->insertBatch(batch);
      if (failing) store->recordSessionBadFrame(session(0x6B), "127.0.0.1:1", "bad length");
      store->flowDigests(std::nullopt, 100);
    }
    ASSERT_TRUE(eventually([&] { return settled(dir); }, std::chrono::seconds(60))) << readFile(dir + "/catalogue");
    auto check = [&](tt::Store& s, const char* whose) {
      SCOPED_TRACE(whose);
      auto fold = tt::openStore(dir, tt::StoreAccess::ReadOnly);
      const tt::FlowDigests whole = fold->tt::StoreReader::flowDigests(std::nullopt, 100);
      auto named = std::find_if(whole.flows.begin(), whole.flows.end(),
                                [](const tt::FlowDigest& f) { return f.name == "Orders"; });
      ASSERT_NE(named, whole.flows.end());
      EXPECT_EQ(named->transactions, orders.size());
      expectSameDigests(s.flowDigests(std::nullopt, 100), whole);
      expectSameDigests(s.flowDigests(std::string("Orders"), 1),
                        fold->tt::StoreReader::flowDigests(std::string("Orders"), 1));
      // The search finds each transaction once, whole.
      for (const std::string& flow : orders) {
        tt::TransactionQuery q;
        q.flowId = flow;
        const tt::TransactionPage page = s.findTransactions(q);
        ASSERT_EQ(page.items.size(), 1u) << flow;
        const tt::TransactionSummary want = fold->transaction(flow)->summary;
        const tt::TransactionSummary& got = page.items[0];
        EXPECT_EQ(std::tie(got.eventCount, got.firstSeconds, got.lastSeconds, got.ended, got.errors),
                  std::tie(want.eventCount, want.firstSeconds, want.lastSeconds, want.ended, want.errors))
            << flow;
      }
    };
    check(*store, "the writer's instance");
    check(*tt::openStore(dir, tt::StoreAccess::ReadOnly), "a new reader");
    dropTakenRows(dir);
    check(*tt::openStore(dir, tt::StoreAccess::ReadOnly), "a reader of blocks without their rows taken");
  }
}

// A transaction taken back out of a digest: where the digest says it can, what is left
// equals the digest of the others; where it refuses (an extreme of what it keeps) it
// is unchanged. Forty transactions over a few minutes, more than the slowest kept.
TEST(BlockSummary, ATransactionTakenOutOfADigestLeavesTheDigestOfTheOthers) {
  std::vector<tt::TransactionSummary> all;
  for (uint32_t i = 0; i < 40; ++i) {
    tt::TransactionSummary t;
    t.flowId = "d" + std::to_string(i);
    t.flowName = "Orders";
    t.firstSeconds = kNewTime + 7 * i;
    t.lastSeconds = t.firstSeconds + (i * 37) % 23;
    t.lastFraction = (i * 2654435761u) % 4000000000u;
    t.ended = true;
    t.errors = i % 6 == 0 ? 1 : 0;
    all.push_back(t);
  }
  auto digestOf = [](const std::vector<tt::TransactionSummary>& list) {
    tt::FlowDigest d;
    d.name = "Orders";
    for (const tt::TransactionSummary& t : list) d.add(t);
    return d;
  };
  auto asDigests = [](const tt::FlowDigest& d) { return tt::FlowDigests{{d}, 0}; };
  const tt::FlowDigest whole = digestOf(all);
  int taken = 0, refused = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].flowId);
    tt::FlowDigest d = whole;
    if (d.remove(all[i])) {
      ++taken;
      std::vector<tt::TransactionSummary> others = all;
      others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
      expectSameDigests(asDigests(d), asDigests(digestOf(others)));
    } else {
      ++refused;
      expectSameDigests(asDigests(d), asDigests(whole));
    }
  }
  EXPECT_GT(taken, 0);
  EXPECT_GT(refused, 0);
  // The only one: nothing is left.
  tt::FlowDigest one = digestOf({all[3]});
  ASSERT_TRUE(one.remove(all[3]));
  EXPECT_EQ(one.transactions, 0u);
  EXPECT_TRUE(one.minutes.empty() && one.slowest.empty() && one.durations.buckets().empty());
}

// The blocks that hold a row of a FlowID: a sealed block asked by its filter and key
// and the same block read whole agree, and so does the head (read whole).
TEST(BlockSummary, TheBlocksHoldingAFlowIdAreFoundByKeysOrByReadingThemWhole) {
  TempRoot root;
  const std::string dir = root.path() + "/events.db";
  tt::BlockStoreOptions options;
  options.blockEvents = 1;
  auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, options);
  uint64_t seq = 1;
  const std::vector<std::vector<std::string>> blocks = {{"a", "b"}, {"c", "a"}, {"d"}};  // the last one the head
  for (const auto& flows : blocks) {
    std::vector<tt::IncomingEvent> batch;
    for (const std::string& flow : flows) batch.push_back(eventOf(seq++, flow, "Orders", 5, kNewTime));
    store->insertBatch(batch);
  }
  ASSERT_TRUE(eventually([&] { return settled(dir); }, std::chrono::seconds(60))) << readFile(dir + "/catalogue");
  std::vector<std::unique_ptr<tt::SqliteBlock>> open;
  for (const char* name : {"/000001.block", "/000002.block", "/000003.block"})
    open.push_back(tt::openSqliteBlock(dir + name, tt::StoreAccess::ReadOnly));
  const std::set<std::string> asked = {"a", "b", "c", "d", "x"};
  const tt::TakenRows want = {{1, {"a", "b"}}, {2, {"a", "c"}}, {3, {"d"}}};
  const std::vector<tt::EarlierBlock> byKeys = {{1, open[0].get(), true}, {2, open[1].get(), true},
                                                {3, open[2].get(), false}};
  std::vector<tt::EarlierBlock> whole = byKeys;
  for (tt::EarlierBlock& b : whole) b.keyed = false;
  EXPECT_EQ(tt::blocksHolding(byKeys, asked), want);
  EXPECT_EQ(tt::blocksHolding(whole, asked), want);
  EXPECT_TRUE(tt::blocksHolding(byKeys, {"x"}).empty());
}

// A chart in buckets of whole minutes from the summaries' minutes equals the chart
// counted from every transaction (buckets of 1, 2 and 5 minutes from a minute's start).
TEST(BlockSummary, AChartFromMinutesEqualsOneFromTransactions) {
  TempRoot root;
  const std::string dir = root.path() + "/events.db";
  tt::BlockStoreOptions options;
  options.blockEvents = 40;
  {
    auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, options);
    fillMixed(*store);
    ASSERT_TRUE(eventually([&] { return settled(dir); }, std::chrono::seconds(60)));
  }
  auto reader = tt::openStore(dir, tt::StoreAccess::ReadOnly);
  for (const std::string name : {"Orders", "Settle"}) {
    const tt::FlowDigests d = reader->flowDigests(name, 1);
    ASSERT_EQ(d.flows.size(), 1u);
    const tt::FlowDigest& f = d.flows[0];
    const double from = std::floor(f.firstStartMs / 60000) * 60000;
    for (double width : {60e3, 120e3, 300e3}) {
      SCOPED_TRACE(name + " in buckets of " + std::to_string(width / 1000) + " s");
      const size_t n = static_cast<size_t>((f.lastStartMs - from) / width) + 1;
      tt::FlowSeries byMinute(from, width, n), byTransaction(from, width, n);
      for (const auto& [minute, m] : f.minutes) byMinute.addMinute(minute, m);
      reader->eachTransaction(name, [&](const tt::TransactionSummary& t) { byTransaction.add(t); });
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(byMinute.buckets()[i].count, byTransaction.buckets()[i].count) << i;
        EXPECT_NEAR(byMinute.buckets()[i].totalMs, byTransaction.buckets()[i].totalMs, 1e-6) << i;
        EXPECT_DOUBLE_EQ(byMinute.buckets()[i].maxMs, byTransaction.buckets()[i].maxMs) << i;
      }
    }
  }
}

// Every sealed block holds its summary; a transaction counts in the summary of one
// block only, or is an edge row (kept whole by the readers' merge).
TEST(BlockSummary, ASealedBlockHoldsItsSummaryInItsOwnTables) {
  TempRoot root;
  const std::string dir = root.path() + "/events.db";
  tt::BlockStoreOptions options;
  options.blockEvents = 40;
  {
    auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, options);
    fillMixed(*store);
    ASSERT_TRUE(eventually([&] { return settled(dir); }, std::chrono::seconds(60)));
  }
  int sealed = 0;
  int64_t counted = 0;
  std::set<std::string> edgeFlows;
  for (int n = 1;; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/%06d.block", n);
    const std::string path = dir + name;
    if (readFile(dir + "/catalogue").find("block " + std::to_string(n) + " sealed") == std::string::npos) {
      if (readFile(dir + "/catalogue").find("block " + std::to_string(n) + " head") != std::string::npos) break;
      continue;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const int64_t flows = integerOf(db, "SELECT coalesce(sum(transactions), 0) FROM summary_flows");
    const int64_t edges = integerOf(db, "SELECT count(*) FROM summary_edges");
    const int64_t rows = integerOf(db, "SELECT count(*) FROM transactions");
    EXPECT_EQ(flows + edges, rows) << path;
    EXPECT_EQ(integerOf(db, "SELECT coalesce(sum(transactions), 0) FROM summary_durations"), flows) << path;
    EXPECT_EQ(integerOf(db, "SELECT coalesce(sum(transactions), 0) FROM summary_minutes"), flows) << path;
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT flow_id FROM summary_edges", -1, &s, nullptr), SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW)
      edgeFlows.insert(std::string(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                                   static_cast<size_t>(sqlite3_column_bytes(s, 0))));
    sqlite3_finalize(s);
    sqlite3_close(db);
    counted += flows;
    ++sealed;
  }
  ASSERT_GE(sealed, 3);
  EXPECT_TRUE(edgeFlows.count("long") == 1 && edgeFlows.count("never") == 1);
  // Whole transactions of sealed blocks plus edges and the head's rows cover all 62 once.
  auto reader = tt::openStore(dir, tt::StoreAccess::ReadOnly);
  uint64_t total = 0;
  for (const tt::FlowDigest& f : reader->flowDigests(std::nullopt, 1000).flows) total += f.transactions;
  EXPECT_EQ(total, 62u);
  EXPECT_LE(counted, 62);
}

// Matches in every block, names in mixed case: pages of two give every match once,
// newest first, also those of the oldest blocks on the last pages.
TEST(BlockSummary, ACaseInsensitiveSearchPagesThroughEveryBlock) {
  TempRoot root;
  const std::string dir = root.path() + "/events.db";
  tt::BlockStoreOptions options;
  options.blockEvents = 10;
  auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, options);
  const char* names[] = {"PAYMENT-in", "other", "Payment-out", "payments", "Other"};
  uint64_t seq = 1;
  std::vector<std::string> matching;  // oldest first
  for (int i = 0; i < 30; ++i) {
    const std::string flow = "s" + std::to_string(100 + i), name = names[i % 5];
    const uint32_t at = kNewTime + static_cast<uint32_t>(i);
    store->insertBatch({eventOf(seq, flow, name, 5, at), eventOf(seq + 1, flow, name, 4, at, 5)});
    seq += 2;
    if (i % 5 != 1 && i % 5 != 4) matching.push_back(flow);
  }
  // One that straddles: it starts first (so it is the oldest match) and ends last.
  store->insertBatch({eventOf(seq++, "s000", "payment-late", 5, kNewTime - 1)});
  matching.insert(matching.begin(), "s000");
  for (int i = 0; i < 12; ++i)
    store->insertBatch({eventOf(seq++, "f" + std::to_string(i), "filler", 3, kNewTime + 40)});
  store->insertBatch({eventOf(seq++, "s000", "payment-late", 4, kNewTime + 50)});
  ASSERT_TRUE(eventually([&] { return settled(dir); }, std::chrono::seconds(60)));
  auto reader = tt::openStore(dir, tt::StoreAccess::ReadOnly);
  for (const char* typed : {"payment", "PAYMENT", "PayMent"}) {
    SCOPED_TRACE(typed);
    std::vector<std::string> got;
    tt::TransactionQuery q;
    q.flowName = typed;
    q.limit = 2;
    for (;; q.offset += q.limit) {
      tt::TransactionPage page = reader->findTransactions(q);
      for (const tt::TransactionSummary& t : page.items) got.push_back(t.flowId);
      if (!page.more) break;
      ASSERT_EQ(page.items.size(), 2u);
    }
    std::vector<std::string> newestFirst(matching.rbegin(), matching.rend());
    EXPECT_EQ(got, newestFirst);
  }
  // The straddling one reads whole: its end is in a later block than its start.
  tt::TransactionQuery late;
  late.flowName = "LATE";
  tt::TransactionPage page = reader->findTransactions(late);
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_TRUE(page.items[0].ended);
  EXPECT_EQ(page.items[0].eventCount, 2u);
}

// One flow's links across blocks, found by its identifiers, equal the links of every
// flow read whole that touch it.
TEST(BlockSummary, OneFlowsLinksAcrossBlocksEqualThoseOfTheWholeRead) {
  TempRoot root;
  const std::string dir = root.path() + "/events.db";
  tt::BlockStoreOptions options;
  options.blockEvents = 7;
  auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, options);
  uint64_t seq = 1;
  for (int i = 0; i < 12; ++i) {
    const std::string flow = "k" + std::to_string(i);
    std::vector<tt::IncomingEvent> batch;
    for (int step = 0; step < 3; ++step) {
      tt::IncomingEvent e = eventOf(seq++, flow, "Linked", step == 2 ? 4 : 5, kNewTime + static_cast<uint32_t>(i));
      // Three flows share each message id; every flow carries its ZKMBID once more later.
      e.event.horizontalStitchIds = {{"MessageID", "m" + std::to_string(i / 3)}, {"ZKMBID", "z" + std::to_string(i % 4)}};
      batch.push_back(e);
    }
    store->insertBatch(batch);
  }
  ASSERT_TRUE(eventually([&] { return settled(dir); }, std::chrono::seconds(60)));
  auto reader = tt::openStore(dir, tt::StoreAccess::ReadOnly);
  const std::vector<tt::Link> all = reader->links({});
  ASSERT_GE(all.size(), 8u + 8u);  // two message-id links per group of three, and ZKMBID chains
  auto text = [](const tt::Link& l) { return l.kind + "/" + l.value + "/" + l.fromFlow + ">" + l.toFlow; };
  for (int i = 0; i < 12; ++i) {
    const std::string flow = "k" + std::to_string(i);
    std::multiset<std::string> want, got;
    for (const tt::Link& l : all)
      if (l.fromFlow == flow || l.toFlow == flow) want.insert(text(l));
    tt::QueryFilter f;
    f.flowId = flow;
    for (const tt::Link& l : reader->links(f)) got.insert(text(l));
    EXPECT_EQ(got, want) << flow;
  }
}
