// Pruning while a server stores: a sender keeps sending while `ttserver prune` runs,
// then the sender of the pruned transactions sends its history again; nothing is
// stored twice and every mark holds. And a server with --retention prunes by itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include "server_process.h"
#include "storeops_fixture.h"
#include "waiting.h"

using namespace trelmon::testing;
namespace tt = trelmon::tt;

namespace {

std::vector<tt::Event> flowEvents(const std::string& prefix, int firstFlow, int flows, int perFlow, uint32_t base) {
  std::vector<tt::Event> out;
  for (int f = firstFlow; f < firstFlow + flows; ++f)
    for (int i = 0; i < perFlow; ++i) out.push_back(storeEvent(prefix + std::to_string(f), base, i));
  return out;
}

bool someBlockSealed(const std::string& db) {
  return readFile(db + "/catalogue").find(" sealed ") != std::string::npos;
}

// Events per flow, in a store read while (or after) the server runs.
std::map<std::string, int> eventsPerFlow(const std::string& db) {
  std::map<std::string, int> out;
  tt::openSqliteStore(db, tt::StoreAccess::ReadOnly)->forEachEvent({}, [&](const tt::StoredEvent& e) {
    ++out[e.flowId];
    return true;
  });
  return out;
}

TEST(PruneUnderIngestion, ResentPrunedEventsAreNotStoredAgain) {
  TempRoot root;
  const std::string db = root.path() + "/events.db";
  // Retention drops whole blocks: A's old events fill the server's first block.
  setenv("TTSERVER_BLOCK_EVENTS", "5000", 1);
  ServerProcess server(db);
  ASSERT_TRUE(server.start()) << server.startLine();
  unsetenv("TTSERVER_BLOCK_EVENTS");

  // Session A: 1000 old transactions of 5 events.
  constexpr int kOldFlows = 1000, kPerOld = 5;
  const uint64_t oldEvents = kOldFlows * kPerOld;
  RawSender a;
  ASSERT_EQ(a.open(server.port(), session(0xA1)), 0);
  for (int chunk = 0; chunk < kOldFlows; chunk += 200)
    ASSERT_EQ(a.send(flowEvents("old-", chunk, 200, kPerOld, kOldTime), 1 + chunk * kPerOld),
              static_cast<long long>((chunk + 200) * kPerOld));
  a.close();

  // Session B sends new transactions of 10 events until the prune has ended, and
  // once more after that.
  std::atomic<bool> pruned{false};
  std::atomic<long long> bAcked{0};
  std::atomic<int> bFlows{0};
  std::thread b([&] {
    RawSender sender;
    if (sender.open(server.port(), session(0xB2)) != 0) return;
    for (bool last = false; !last;) {
      last = pruned;
      const int flow = bFlows;
      long long acked = sender.send(flowEvents("new-", flow, 20, 10, kNewTime), static_cast<uint64_t>(flow) * 10 + 1);
      if (acked < 0) return;
      bAcked = acked;
      bFlows = flow + 20;
    }
  });
  ASSERT_TRUE(eventually([&] { return bAcked > 0 && someBlockSealed(db); }));
  CommandRun prune = runTtserver({"prune", "--db", db, "--before", "2020-01-01"}, root.path());
  pruned = true;
  b.join();
  ASSERT_EQ(prune.code, 0) << prune.err;
  EXPECT_NE(prune.out.find("removed 1000 transactions (5000 events)"), std::string::npos) << prune.out;

  // A comes back with its whole history and five events more.
  ASSERT_EQ(a.open(server.port(), session(0xA1)), static_cast<long long>(oldEvents)) << "the mark survived the prune";
  std::vector<tt::Event> again = flowEvents("old-", 0, kOldFlows, kPerOld, kOldTime);
  for (int i = 0; i < 5; ++i) again.push_back(storeEvent("after", kNewTime, i));
  ASSERT_EQ(a.send(again, 1), static_cast<long long>(oldEvents + 5));
  a.close();
  ASSERT_EQ(server.stop(SIGTERM), 0);

  const long long bEvents = bAcked;
  ASSERT_EQ(bEvents, bFlows * 10LL) << "B's sender failed";
  std::map<std::string, int> perFlow = eventsPerFlow(db);
  EXPECT_EQ(perFlow.size(), static_cast<size_t>(bFlows) + 1);
  EXPECT_EQ(perFlow["after"], 5);
  for (const auto& [flow, n] : perFlow)
    EXPECT_TRUE(flow == "after" || (flow.rfind("new-", 0) == 0 && n == 10)) << flow << ": " << n << " events";
  auto store = tt::openSqliteStore(db, tt::StoreAccess::ReadOnly);
  auto marks = store->sessionMarks();
  EXPECT_EQ(marks[session(0xA1)], oldEvents + 5);
  EXPECT_EQ(marks[session(0xB2)], static_cast<uint64_t>(bEvents));
  tt::CheckReport report = store->check();
  EXPECT_TRUE(report.clean()) << report.problems.front();
}

TEST(Retention, ARunningServerPrunesWhatIsOlderThanItsRetention) {
  TempRoot root;
  const std::string db = root.path() + "/events.db";
  const uint32_t recent = static_cast<uint32_t>(std::time(nullptr)) - 3600;
  {
    tt::BlockStoreOptions blocks;
    blocks.blockEvents = 120;  // the old events fill the first block
    auto store = tt::openSqliteStore(db, tt::StoreAccess::ReadWrite, blocks);
    fillStore(*store, "old-", 30, 4, kOldTime, 1);
    fillStore(*store, "recent-", 10, 3, recent, 2);
    ASSERT_TRUE(eventually([&] { return someBlockSealed(db); }));
  }
  ServerProcess server(db, {"--retention", "30d"});
  ASSERT_TRUE(server.start()) << server.startLine();
  std::map<std::string, int> perFlow;
  EXPECT_TRUE(eventually([&] {
    perFlow = eventsPerFlow(db);
    return perFlow.size() == 10;
  })) << perFlow.size() << " transactions left";
  for (const auto& [flow, n] : perFlow) EXPECT_TRUE(flow.rfind("recent-", 0) == 0 && n == 3) << flow;
  EXPECT_EQ(server.stop(SIGTERM), 0);

  CommandRun bad = runTtserver({"--retention", "30", "--db", db}, root.path());
  EXPECT_EQ(bad.code, 2) << "a retention without its unit is refused";
}

}  // namespace
