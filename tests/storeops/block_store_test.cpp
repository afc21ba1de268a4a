// The block store: a SIGKILL at every step of a roll, a seal and an upgrade loses no
// acknowledged event and stores none twice; a transaction across a block boundary
// reads whole; retention drops whole blocks; a damaged block or catalogue is named.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "earlier_block.h"
#include "operations/prune.h"
#include "storeops_fixture.h"
#include "waiting.h"

using namespace trelmon::testing;
namespace tt = trelmon::tt;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kBlockEvents = 40;  // a roll every few batches
constexpr int kBatches = 12, kPerBatch = 15;

tt::BlockStoreOptions smallBlocks() {
  tt::BlockStoreOptions o;
  o.blockEvents = kBlockEvents;
  return o;
}

// Batch b of the run: transactions that carry on over batches (and so over blocks).
std::vector<tt::IncomingEvent> batchOf(int b) {
  std::vector<tt::IncomingEvent> batch;
  for (int i = 0; i < kPerBatch; ++i) {
    const uint64_t seq = static_cast<uint64_t>(b * kPerBatch + i + 1);
    batch.push_back({session(0xC3), seq, storeEvent("flow-" + std::to_string(seq % 7), kNewTime, static_cast<int>(seq))});
  }
  return batch;
}

std::string catalogueText(const std::string& dir) { return readFile(dir + "/catalogue"); }

bool allSealed(const std::string& dir) {
  const std::string c = catalogueText(dir);
  return c.find(" sealing ") == std::string::npos && c.find(" sealed ") != std::string::npos;
}

// Every event of the store by seq (the event's transaction id holds it).
std::multiset<std::string> storedIds(const std::string& dir) {
  std::multiset<std::string> ids;
  tt::openStore(dir, tt::StoreAccess::ReadOnly)->forEachEvent({}, [&](const tt::StoredEvent& e) {
    ids.insert(e.flowId + "/" + e.event.transactionId);
    return true;
  });
  return ids;
}

// A child stores the run's batches, noting each acknowledged batch in acked, with
// TTSERVER_STORE_KILL_AT=step; it must die of SIGKILL at that step.
void runChildUntilKilled(const std::string& dir, const std::string& step, const std::string& acked) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("TTSERVER_STORE_KILL_AT", step.c_str(), 1);
    try {
      auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, smallBlocks());
      for (int b = 0; b < kBatches; ++b) {
        store->insertBatch(batchOf(b));
        std::ofstream(acked, std::ios::trunc) << (b + 1);
      }
      // A seal runs beside the writes: give it the time to reach its step.
      std::this_thread::sleep_for(std::chrono::seconds(20));
    } catch (...) {
    }
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step << ": the step was never reached";
}

TEST(BlockStore, KillAtEveryStepOfARollOrSealLosesNothingAndStoresNothingTwice) {
  for (const char* step : {"roll-1", "roll-2", "roll-3", "seal-1", "seal-2", "seal-3", "seal-4", "seal-5"}) {
    SCOPED_TRACE(step);
    TempRoot root;
    const std::string dir = root.path() + "/events.db", acked = root.path() + "/acked";
    runChildUntilKilled(dir, step, acked);
    const int ackedBatches = std::stoi("0" + readFile(acked));
    {
      // The restarted writer: the whole run sent again, as senders resend what they
      // had no acknowledgement for (and more).
      auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, smallBlocks());
      EXPECT_GE(store->sessionMarks()[session(0xC3)], static_cast<uint64_t>(ackedBatches * kPerBatch));
      for (int b = 0; b < kBatches; ++b) store->insertBatch(batchOf(b));
      EXPECT_TRUE(eventually([&] { return allSealed(dir); }, std::chrono::seconds(30))) << catalogueText(dir);
    }
    std::multiset<std::string> ids = storedIds(dir);
    EXPECT_EQ(ids.size(), static_cast<size_t>(kBatches * kPerBatch));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "an event stored twice";
    tt::CheckReport report = tt::openStore(dir, tt::StoreAccess::ReadOnly)->check();
    EXPECT_TRUE(report.clean()) << report.problems.front();
  }
}

// A layout-3 single file with data (a block as the previous version wrote it is one),
// upgraded by a writer that is killed at each step, then by one that is not; its
// events read the same after, beside new ones in this version's layout.
TEST(BlockStore, UpgradeOfASingleFileStoreSurvivesAKillAndKeepsEventsIdsAndMarks) {
  for (const char* step : {"upgrade-1", "upgrade-2", "upgrade-3", ""}) {
    SCOPED_TRACE(step);
    TempRoot root;
    const std::string made = root.path() + "/made", legacy = root.path() + "/legacy.db";
    std::vector<tt::StoredEvent> before;
    {
      auto store = tt::openSqliteStore(made);
      for (int b = 0; b < 3; ++b) store->insertBatch(batchOf(b));
    }
    fs::copy_file(made + "/000001.block", legacy);
    makeEarlierVersionBlock(legacy);
    tt::openSqliteStore(legacy, tt::StoreAccess::ReadOnly)->forEachEvent({}, [&](const tt::StoredEvent& e) {
      before.push_back(e);
      return true;
    });
    ASSERT_EQ(before.size(), static_cast<size_t>(3 * kPerBatch));
    if (*step != '\0') {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        setenv("TTSERVER_STORE_KILL_AT", step, 1);
        try {
          tt::openSqliteStore(legacy);
        } catch (...) {
        }
        _exit(3);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the step was never reached";
    }
    auto store = tt::openSqliteStore(legacy, tt::StoreAccess::ReadWrite, smallBlocks());
    ASSERT_TRUE(fs::is_directory(legacy));
    EXPECT_EQ(store->sessionMarks()[session(0xC3)], static_cast<uint64_t>(3 * kPerBatch));
    tt::InsertResult resent = store->insertBatch(batchOf(2));
    EXPECT_EQ(resent.stored, 0u);
    EXPECT_EQ(store->insertBatch(batchOf(3)).stored, static_cast<uint64_t>(kPerBatch));
    std::map<int64_t, tt::StoredEvent> byId;
    store->forEachEvent({}, [&](const tt::StoredEvent& e) {
      byId[e.id] = e;
      return true;
    });
    EXPECT_EQ(byId.size(), static_cast<size_t>(4 * kPerBatch));
    for (const tt::StoredEvent& e : before) {
      const tt::StoredEvent& after = byId[e.id];
      EXPECT_EQ(after.flowId + "/" + after.event.transactionId, e.flowId + "/" + e.event.transactionId);
      EXPECT_EQ(after.event.verticalLinkId, "FlowID=" + e.flowId);
      EXPECT_EQ(after.event.verticalContext, e.event.verticalContext);
      EXPECT_EQ(after.event.horizontalStitchIds, e.event.horizontalStitchIds);
    }
    // The new events (the head's layout) carry the same fields as the sender's.
    for (const auto& [id, e] : byId) {
      const tt::Event sent = storeEvent(e.flowId, kNewTime, std::stoi(e.event.transactionId));
      EXPECT_EQ(e.event.verticalLinkId, sent.verticalLinkId);
      EXPECT_EQ(e.event.verticalContext, sent.verticalContext);
      EXPECT_EQ(e.event.horizontalStitchIds, sent.horizontalStitchIds);
    }
  }
}

TEST(BlockStore, ATransactionAcrossBlocksReadsWholeEverywhere) {
  TempRoot root;
  const std::string dir = root.path() + "/events.db";
  auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, smallBlocks());
  for (int b = 0; b < kBatches; ++b) store->insertBatch(batchOf(b));
  ASSERT_TRUE(eventually([&] { return allSealed(dir); }, std::chrono::seconds(30))) << catalogueText(dir);
  const std::string catalogue = catalogueText(dir);
  ASSERT_GE(std::count(catalogue.begin(), catalogue.end(), '\n'), 5) << "several blocks: " << catalogue;
  const size_t total = kBatches * kPerBatch;
  auto reader = tt::openStore(dir, tt::StoreAccess::ReadOnly);
  // flow-k holds the seqs congruent to k mod 7, spread over every block.
  std::optional<tt::Transaction> t = reader->transaction("flow-3");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->events.size(), total / 7 + (total % 7 >= 3 ? 1 : 0));
  EXPECT_EQ(t->summary.eventCount, t->events.size());
  for (size_t i = 1; i < t->events.size(); ++i) EXPECT_LT(t->events[i - 1].event.seconds, t->events[i].event.seconds);
  std::vector<tt::TransactionSummary> list = reader->listTransactions({});
  EXPECT_EQ(list.size(), 7u);
  uint64_t counted = 0;
  reader->eachTransaction(std::nullopt, [&](const tt::TransactionSummary& s) { counted += s.eventCount; });
  EXPECT_EQ(counted, total);
  tt::TransactionQuery q;
  q.limit = 3;
  tt::TransactionPage page = reader->findTransactions(q);
  EXPECT_EQ(page.items.size(), 3u);
  EXPECT_TRUE(page.more);
  // Each flow's events come together, once each, in the streaming read.
  std::vector<std::string> runs;
  reader->forEachEvent({}, [&](const tt::StoredEvent& e) {
    if (runs.empty() || runs.back() != e.flowId) runs.push_back(e.flowId);
    return true;
  });
  EXPECT_EQ(runs.size(), 7u);
  // Every flow carries its own message id in every block: no link between flows,
  // and a shared one links across blocks.
  for (const tt::Link& l : reader->links({})) EXPECT_NE(l.fromFlow, l.toFlow);
}

TEST(BlockStore, RetentionDropsWholeBlocksBeforeTheCutAndKeepsMarks) {
  TempRoot root;
  const std::string dir = root.path() + "/events.db";
  auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, smallBlocks());
  // 40 old events fill the first block exactly; the new ones roll into the next.
  uint64_t next = fillStore(*store, "old-", 10, 4, kOldTime, 0xA1);
  fillStore(*store, "new-", 10, 4, kNewTime, 0xB2);
  store->insertBatch({{session(0xA1), next, storeEvent("late", kNewTime, 0)}});
  ASSERT_TRUE(eventually([&] { return allSealed(dir); }, std::chrono::seconds(30))) << catalogueText(dir);
  tt::PruneCounters counters;
  std::mutex stopMutex;
  const bool stop = false;
  ASSERT_TRUE(tt::prunePass(*store, kCutoff, counters, stop, stopMutex));
  EXPECT_EQ(counters.events.load(), 40u);
  EXPECT_EQ(counters.transactions.load(), 10u);
  EXPECT_FALSE(fs::exists(dir + "/000001.block"));
  EXPECT_FALSE(store->transaction("old-0"));
  EXPECT_TRUE(store->transaction("new-9"));
  // The pruned session's history sent again is recognised.
  std::vector<tt::IncomingEvent> resend;
  for (uint64_t seq = 1; seq <= next; ++seq) resend.push_back({session(0xA1), seq, storeEvent("again", kOldTime, 0)});
  EXPECT_EQ(store->insertBatch(resend).stored, 0u);
}

// Two sealed blocks of old events, then new ones in later blocks.
uint64_t fillOldAndNew(tt::Store& store, const std::string& dir) {
  uint64_t next = fillStore(store, "old-", 10, 4, kOldTime, 0xA1);
  next = fillStore(store, "older-", 10, 4, kOldTime, 0xA1, next);
  fillStore(store, "new-", 10, 4, kNewTime, 0xB2);
  store.insertBatch({{session(0xA1), next, storeEvent("late", kNewTime, 0)}});
  EXPECT_TRUE(eventually([&] { return allSealed(dir); }, std::chrono::seconds(30))) << catalogueText(dir);
  return next;
}

// The store's files whose name starts with the block's number.
std::vector<std::string> filesOfBlock(const std::string& dir, const std::string& number) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind(number, 0) == 0) names.push_back(entry.path().filename());
  return names;
}

// A prune killed after the catalogue change (files neither marked nor removed) or
// in the middle of the removal: the old blocks are gone from every read at once, and
// the next writer's open removes their files, and nothing else.
TEST(BlockStore, APruneKilledBeforeItsFilesAreGoneIsFinishedAtTheNextOpen) {
  for (const char* step : {"prune-1", "prune-2"}) {
    SCOPED_TRACE(step);
    TempRoot root;
    const std::string dir = root.path() + "/events.db";
    fillOldAndNew(*tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, smallBlocks()), dir);
    ASSERT_FALSE(filesOfBlock(dir, "000002").empty());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("TTSERVER_STORE_KILL_AT", step, 1);
      try {
        auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, smallBlocks());
        tt::PruneCounters counters;
        std::mutex stopMutex;
        const bool stop = false;
        tt::prunePass(*store, kCutoff, counters, stop, stopMutex);
      } catch (...) {
      }
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step was never reached";
    EXPECT_FALSE(tt::openStore(dir, tt::StoreAccess::ReadOnly)->transaction("old-0"));
    EXPECT_EQ(catalogueText(dir).find("block 1 "), std::string::npos) << catalogueText(dir);
    const std::set<std::string> kept = {"000003.block", "000004.block"};
    for (const std::string& name : kept) ASSERT_TRUE(fs::exists(dir + "/" + name)) << name;

    auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, smallBlocks());
    for (const char* number : {"000001", "000002"})
      EXPECT_TRUE(filesOfBlock(dir, number).empty()) << number << " left: " << filesOfBlock(dir, number).front();
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
    EXPECT_TRUE(store->transaction("new-9"));
    tt::CheckReport report = store->check();
    EXPECT_TRUE(report.clean()) << report.problems.front();
  }
}

// A block being read when it is dropped keeps its file whole until the read ends;
// the removal then finishes.
TEST(BlockStore, ADroppedBlockIsNotCutWhileAReadHoldsIt) {
  TempRoot root;
  const std::string dir = root.path() + "/events.db";
  auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, smallBlocks());
  fillOldAndNew(*store, dir);
  const std::string block = dir + "/000001.block";
  const auto size = fs::file_size(block);
  // A read of the block under way: a statement stepped once and not yet finished.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(block.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* rows = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT id FROM events", -1, &rows, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(rows), SQLITE_ROW);

  tt::PruneCursor cursor;
  tt::PruneStep dropped = store->pruneStep(kCutoff, cursor, 0);
  EXPECT_EQ(dropped.events, 80u);
  EXPECT_FALSE(store->transaction("old-0"));
  for (int i = 0; i < 5; ++i) store->pruneStep(kCutoff, cursor, 0);
  EXPECT_FALSE(cursor.done);
  EXPECT_TRUE(filesOfBlock(dir, "000002").empty()) << "the block no one reads goes";
  EXPECT_EQ(fs::file_size(dir + "/000001.dropped"), size);
  int more = 0;
  while (sqlite3_step(rows) == SQLITE_ROW) ++more;
  EXPECT_EQ(more, 39) << "the read goes on over the whole block";
  sqlite3_finalize(rows);
  sqlite3_close(reader);

  for (int i = 0; i < 10 && !cursor.done; ++i) store->pruneStep(kCutoff, cursor, 0);
  EXPECT_TRUE(cursor.done);
  EXPECT_TRUE(filesOfBlock(dir, "000001").empty());
  EXPECT_TRUE(filesOfBlock(dir, "000002").empty());
}

TEST(BlockStore, ADamagedBlockIsNamedAndTheOthersStillServe) {
  TempRoot root;
  const std::string dir = root.path() + "/events.db";
  {
    auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, smallBlocks());
    for (int b = 0; b < kBatches; ++b) store->insertBatch(batchOf(b));
    ASSERT_TRUE(eventually([&] { return allSealed(dir); }, std::chrono::seconds(30))) << catalogueText(dir);
  }
  std::ofstream(dir + "/000002.block", std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
  tt::CheckReport report = tt::openStore(dir, tt::StoreAccess::ReadOnly)->check();
  ASSERT_FALSE(report.clean());
  EXPECT_NE(report.problems.front().find("000002.block"), std::string::npos) << report.problems.front();
  // Ingest goes on, and the other blocks are read.
  auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, smallBlocks());
  EXPECT_EQ(store->insertBatch(batchOf(kBatches)).stored, static_cast<uint64_t>(kPerBatch));
  const size_t readable = storedIds(dir).size();
  EXPECT_GT(readable, 0u);
  EXPECT_LT(readable, static_cast<size_t>((kBatches + 1) * kPerBatch));

  // A damaged catalogue (written once the store is closed, so that no seal still
  // under way replaces it): every opening says so.
  store.reset();
  std::ofstream(dir + "/catalogue", std::ios::trunc) << "ttserver-block-store 1\nnext 9\nblock 1 head";
  try {
    tt::openStore(dir, tt::StoreAccess::ReadOnly);
    ADD_FAILURE() << "a damaged catalogue was read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("catalogue"), std::string::npos) << e.what();
  }
  CommandRun run = runTtserver({"check", "--db", dir}, root.path());
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("catalogue"), std::string::npos) << run.err;
}

TEST(BlockStore, RefusesANewerShape) {
  TempRoot root;
  const std::string dir = root.path() + "/events.db";
  tt::openSqliteStore(dir);
  std::string c = catalogueText(dir);
  c.replace(0, c.find('\n'), "ttserver-block-store 9");
  std::ofstream(dir + "/catalogue", std::ios::trunc) << c;
  for (auto access : {tt::StoreAccess::ReadOnly, tt::StoreAccess::ReadWrite}) {
    try {
      tt::openStore(dir, access);
      ADD_FAILURE() << "a newer shape was opened";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos) << e.what();
    }
  }
}

TEST(BlockStore, BackupTakenWhileStoringIsConsistentAndChecked) {
  TempRoot root;
  const std::string dir = root.path() + "/events.db", copy = root.path() + "/copy.db";
  auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, smallBlocks());
  store->insertBatch(batchOf(0));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int b = 1; b < 400 && !done; ++b) store->insertBatch(batchOf(b));
  });
  CommandRun run = runTtserver({"backup", "--db", dir, copy}, root.path());
  done = true;
  writer.join();
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("written and checked"), std::string::npos) << run.out;
  // The copy holds a prefix of the session's events, each once, and the mark of
  // exactly that prefix: a server on it resumes without loss or doubles.
  std::multiset<std::string> ids = storedIds(copy);
  EXPECT_GE(ids.size(), static_cast<size_t>(kPerBatch));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(tt::openStore(copy, tt::StoreAccess::ReadOnly)->sessionMarks()[session(0xC3)], ids.size());
  EXPECT_EQ(runTtserver({"backup", "--db", dir, copy}, root.path()).code, 1) << "an existing DEST is refused";
}

// The check at a server's start: a damaged sealed block is found by the quick check
// (which --force overrides); a head that cannot even be opened is named.
TEST(BlockStore, AServerRefusesToStartOnADamagedStore) {
  struct Case {
    const char* block;
    const char* said;
  };
  for (const Case& c : {Case{"000001.block", "--force"}, Case{"000004.block", "head block 000004.block"}}) {
    SCOPED_TRACE(c.block);
    TempRoot root;
    const std::string dir = root.path() + "/events.db";
    {
      auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, smallBlocks());
      for (int b = 0; b < kBatches; ++b) store->insertBatch(batchOf(b));
      ASSERT_TRUE(eventually([&] { return allSealed(dir); }, std::chrono::seconds(30))) << catalogueText(dir);
    }
    ASSERT_NE(catalogueText(dir).find("block 4 head"), std::string::npos) << catalogueText(dir);
    std::ofstream(dir + "/" + c.block, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
    CommandRun run = runTtserver({"--listen", "tcp:127.0.0.1:0", "--db", dir}, root.path());
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
}

}  // namespace
