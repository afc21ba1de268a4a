// Prune and export on both stores (SQLite, and PostgreSQL on a server the test
// starts): prune removes whole old transactions and keeps the sessions' marks, so a
// resent event of a pruned transaction is not stored again; export selects whole
// transactions by time, and a reader never creates a PostgreSQL store either.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "pg_server.h"
#include "operations/prune.h"
#include "storeops_fixture.h"
#include "waiting.h"

using namespace trelmon::testing;
namespace tt = trelmon::tt;

namespace {

class StoreOps : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql") {
      ASSERT_TRUE(pg_.start()) << pg_.why();
      ASSERT_TRUE(pg_.createDatabase("tt")) << pg_.why();
      db_ = pg_.uri();
    } else {
      db_ = root_.path() + "/events.db";
    }
  }
  // Every event of the store as (flow id, transaction id), in the order it gives them.
  std::vector<std::pair<std::string, std::string>> everyEvent() {
    std::vector<std::pair<std::string, std::string>> out;
    tt::openStore(db_, tt::StoreAccess::ReadOnly)->forEachEvent({}, [&](const tt::StoredEvent& e) {
      out.emplace_back(e.flowId, e.event.transactionId);
      return true;
    });
    return out;
  }
  TempRoot root_;
  PgServer pg_;
  std::string db_;
};

TEST_P(StoreOps, PruneRemovesWholeOldTransactionsAndKeepsMarks) {
  // SQLite drops whole blocks: the old transactions fill the first one exactly.
  tt::BlockStoreOptions blocks;
  blocks.blockEvents = 600;
  auto store = GetParam() == "sqlite" ? tt::openSqliteStore(db_, tt::StoreAccess::ReadWrite, blocks) : tt::openStore(db_);
  // 150 old transactions (more than one step's worth) from session A, 20 new ones
  // from session B, and one of A that began before the cut and ended after it.
  uint64_t nextA = fillStore(*store, "old-", 150, 4, kOldTime, 0xA1);
  fillStore(*store, "new-", 20, 5, kNewTime, 0xB2);
  store->insertBatch({{session(0xA1), nextA, storeEvent("mixed", kOldTime, 0)},
                      {session(0xA1), nextA + 1, storeEvent("mixed", kNewTime, 1)}});
  nextA += 2;

  if (GetParam() == "sqlite") {
    ASSERT_TRUE(eventually([&] { return readFile(db_ + "/catalogue").find(" sealed ") != std::string::npos; },
                           std::chrono::seconds(30)));
  }
  tt::PruneCounters counters;
  std::mutex stopMutex;
  const bool stop = false;
  ASSERT_TRUE(tt::prunePass(*store, kCutoff, counters, stop, stopMutex));
  // PostgreSQL drops whole days: the part of "mixed" before the cut goes with its day.
  const bool byDays = GetParam() == "postgresql";
  EXPECT_EQ(counters.transactions.load(), 150u);
  EXPECT_EQ(counters.events.load(), byDays ? 601u : 600u);

  // Session A sends its whole history again (a sender that lost its acknowledgements):
  // nothing of it is stored, the pruned part included; its next event is.
  std::vector<tt::IncomingEvent> resend;
  for (uint64_t seq = 1; seq < nextA; ++seq)
    resend.push_back({session(0xA1), seq, storeEvent("resent-" + std::to_string(seq), kOldTime, 0)});
  resend.push_back({session(0xA1), nextA, storeEvent("mixed", kNewTime, 2)});
  tt::InsertResult again = store->insertBatch(resend);
  EXPECT_EQ(again.stored, 1u);
  EXPECT_EQ(again.duplicates, nextA - 1);
  EXPECT_EQ(store->sessionMarks()[session(0xA1)], nextA);
  store.reset();

  std::map<std::string, int> perFlow;
  std::string last;
  int runs = 0;  // a transaction's events come together: one run per flow
  for (const auto& [flow, id] : everyEvent()) {
    ++perFlow[flow];
    if (flow != last) ++runs;
    last = flow;
  }
  EXPECT_EQ(perFlow.size(), 21u);
  EXPECT_EQ(runs, 21);
  EXPECT_EQ(perFlow["mixed"], byDays ? 2 : 3);
  for (const auto& [flow, n] : perFlow)
    EXPECT_TRUE(flow == "mixed" || (flow.rfind("new-", 0) == 0 && n == 5)) << flow << " " << n;

  tt::CheckReport report = tt::openStore(db_, tt::StoreAccess::ReadOnly)->check();
  EXPECT_TRUE(report.clean()) << report.problems.front();
  EXPECT_NE(report.summary.find("21 transactions"), std::string::npos) << report.summary;
}

TEST_P(StoreOps, ExportSelectsWholeTransactionsAsJsonLines) {
  // A reader finds no store and makes none.
  CommandRun none = runTtserver({"export", "--db", db_}, root_.path());
  EXPECT_EQ(none.code, 1);
  EXPECT_FALSE(none.err.empty());
  {
    auto store = tt::openStore(db_);
    fillStore(*store, "old-", 3, 4, kOldTime, 1);
    fillStore(*store, "new-", 2, 5, kNewTime, 2);
  }
  const std::string newDay = std::to_string(kNewTime), beforeNew = std::to_string(kNewTime - 1);
  struct Case {
    std::vector<std::string> args;
    int events;
    std::set<std::string> flows;
  };
  const std::vector<Case> cases = {
      {{}, 22, {"old-0", "old-1", "old-2", "new-0", "new-1"}},
      {{"--flow", "new-1"}, 5, {"new-1"}},
      {{"--limit", "6"}, 6, {}},
      {{"--since", "2020-01-01"}, 10, {"new-0", "new-1"}},
      // A transaction whose span reaches into the window comes whole.
      {{"--since", std::to_string(kNewTime + 4), "--until", std::to_string(kNewTime + 4)}, 10, {"new-0", "new-1"}},
      {{"--until", "2019-12-31T23:59:59"}, 12, {"old-0", "old-1", "old-2"}},
      {{"--since", "2019-01-01", "--until", beforeNew}, 0, {}},
      {{"--flow", "absent"}, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"export", "--db", db_, "--format", "jsonl"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandRun run = runTtserver(args, root_.path());
    ASSERT_EQ(run.code, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    int events = 0;
    std::set<std::string> flows;
    while (std::getline(lines, line)) {
      nlohmann::json j = nlohmann::json::parse(line);
      ++events;
      flows.insert(j.at("flowId").get<std::string>());
      EXPECT_EQ(j.at("VerticalContext").size(), 4u);
      EXPECT_EQ(j.at("HorizontalStitchIDs")[1].at("value"), "msg-" + j.at("flowId").get<std::string>());
    }
    EXPECT_EQ(events, c.events) << ::testing::PrintToString(c.args);
    if (!c.flows.empty()) {
      EXPECT_EQ(flows, c.flows) << ::testing::PrintToString(c.args);
    }
  }
  // query names a FlowID that is not stored instead of answering nothing.
  CommandRun query = runTtserver({"query", "--db", db_, "--flow", "absent"}, root_.path());
  EXPECT_EQ(query.code, 1);
  EXPECT_NE(query.err.find("no transaction with FlowID 'absent'"), std::string::npos) << query.err;
  EXPECT_EQ(runTtserver({"query", "--db", db_, "--flow", "new-1"}, root_.path()).code, 0);
  CommandRun unknown = runTtserver({"export", "--db", db_, "--format", "yaml"}, root_.path());
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("unknown format 'yaml'"), std::string::npos) << unknown.err;
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreOps, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
