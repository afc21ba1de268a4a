// The writer's backlog and spill on their own: where a take of the lanes goes (memory
// or spool), the delivery's take and consume, the end of spilling, the stop's end,
// and what the spill counts spooled or dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "events/Backlog.h"
#include "events/EventBatcher.h"
#include "events/Spill.h"
#include "events/Spool.h"
#include "events_fixture.h"
#include "writer_helpers.h"

namespace trelmon::testing {
namespace {

using ut::Backlog;
using ut::EventBatcher;

class BacklogTest : public EventsTest {
 protected:
  void SetUp() override {
    EventsTest::SetUp();
    setLevel(ut::LogLevel::Warn);
    loadFake();
  }

  // Pushes events first..last to batcher as one producer thread would, and takes them.
  static void handOver(EventBatcher& batcher, int first, int last, Backlog::Batch& batch,
                       EventBatcher::Overflows& overflows) {
    for (int i = first; i <= last; ++i) batcher.push(numbered(i));
    batch.clear();
    overflows.clear();
    batcher.takeAll(batch, overflows);
  }

  std::unique_ptr<ut::Spool> openSpool(uint64_t limit = 1ull << 30) {
    std::unique_ptr<ut::Spool> spool(new ut::Spool(root_.path() + "/spool", limit));
    EXPECT_TRUE(spool->open()) << spool->error();
    return spool;
  }

  // The transaction ids of batch, in order.
  static std::vector<std::string> ids(const Backlog::Batch& batch) {
    std::vector<std::string> out;
    for (const auto& event : batch) {
      EventRecord record{};
      if (event) event->fillRecord(&record);
      out.push_back(event ? std::string(record.transaction_id, record.transaction_id_length) : "-");
    }
    return out;
  }
};

// Below half the bound the events wait in memory; the delivery takes them oldest
// first, and each consumed event leaves the bound.
TEST_F(BacklogTest, MemoryHoldsTakesBelowHalfTheBoundAndTheDeliveryConsumesInOrder) {
  EventBatcher batcher(10, 0);
  Backlog backlog(batcher, nullptr);
  Backlog::Batch batch;
  EventBatcher::Overflows overflows;
  handOver(batcher, 1, 4, batch, overflows);
  EXPECT_FALSE(backlog.route(batch, overflows));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(ids(backlog.take(3)), range(1, 3));
  backlog.consume(2);
  EXPECT_EQ(batcher.held(), 2u);
  // What is in flight is taken again before anything newer.
  EXPECT_EQ(ids(backlog.take(3)), range(3, 3));
  backlog.consume(1);
  EXPECT_FALSE(backlog.drained());
  EXPECT_EQ(ids(backlog.take(3)), range(4, 4));
  backlog.consume(1);
  EXPECT_TRUE(backlog.take(3).empty());
  EXPECT_TRUE(backlog.drained());
  EXPECT_EQ(batcher.held(), 0u);
}

// Where a take goes: to the spool once half the bound is held or producers
// overflowed, with memory's older events ahead of it; never without a spool.
TEST_F(BacklogTest, ATakeGoesToTheSpoolAtHalfTheBoundOrAfterAnOverflow) {
  struct Case {
    const char* what;
    bool spool;
    int inMemory;     // events routed before, below half the bound
    int taken;        // events of the take
    bool overflowed;  // the take carries an overflow
    bool spilled;
  };
  const Case cases[] = {
      {"below half", true, 1, 2, false, false},
      {"half the bound", true, 1, 5, false, true},
      {"an overflow", true, 1, 1, true, true},
      {"half the bound, no spool", false, 1, 5, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_.path() + "/spool");
    std::unique_ptr<ut::Spool> spool = c.spool ? openSpool() : nullptr;
    EventBatcher batcher(10, 1 << 20);
    Backlog backlog(batcher, spool.get());
    Backlog::Batch batch;
    EventBatcher::Overflows overflows;
    handOver(batcher, 1, c.inMemory, batch, overflows);
    ASSERT_FALSE(backlog.route(batch, overflows));
    handOver(batcher, c.inMemory + 1, c.inMemory + c.taken, batch, overflows);
    if (c.overflowed) overflows.push_back(EventBatcher::Overflow{batch.size(), std::string("x"), 1});
    EXPECT_EQ(backlog.route(batch, overflows), c.spilled);
    EXPECT_EQ(backlog.spilling(), c.spilled);
    if (c.spilled) {
      EXPECT_EQ(ids(batch), range(1, c.inMemory + c.taken));  // memory's events ahead
      if (c.overflowed) {
        EXPECT_EQ(overflows[0].after, batch.size());
      }
      EXPECT_TRUE(backlog.take(10).empty()) << "memory went to the spool";
      backlog.spilled();
    } else {
      EXPECT_TRUE(batch.empty());
      EXPECT_EQ(ids(backlog.take(10)), range(1, c.inMemory + c.taken));
    }
  }
}

// Once spilling, later takes go to the spool as well, until the delivery has read the
// spool to its end; then memory holds takes again.
TEST_F(BacklogTest, SpillingLastsUntilTheDeliveryHasReadTheSpool) {
  std::unique_ptr<ut::Spool> spool = openSpool();
  EventBatcher batcher(10, 0);
  Backlog backlog(batcher, spool.get());
  ut::WriterCounts counts;
  ut::Spill spill(spool.get(), batcher, counts);
  Backlog::Batch batch;
  EventBatcher::Overflows overflows;
  handOver(batcher, 1, 6, batch, overflows);
  ASSERT_TRUE(backlog.route(batch, overflows));
  spill.write(batch, overflows);
  backlog.spilled();
  handOver(batcher, 7, 7, batch, overflows);  // far below half now: still to the spool
  ASSERT_TRUE(backlog.route(batch, overflows));
  EXPECT_FALSE(backlog.drained()) << "a take is being written to the spool";
  spill.write(batch, overflows);
  backlog.spilled();
  EXPECT_EQ(batcher.held(), 0u);
  EXPECT_TRUE(backlog.take(10).empty());
  EXPECT_TRUE(backlog.spilling()) << "the spool is unread";
  EXPECT_FALSE(backlog.drained());
  ut::Spool::Chunk chunk;
  ASSERT_TRUE(spool->read(chunk, 1 << 20));
  EXPECT_EQ(chunk.payloads.size(), 7u);
  spool->consume(chunk.payloads.size());
  EXPECT_TRUE(backlog.take(10).empty());
  EXPECT_FALSE(backlog.spilling());
  EXPECT_TRUE(backlog.drained());
  handOver(batcher, 8, 8, batch, overflows);
  EXPECT_FALSE(backlog.route(batch, overflows));
  EXPECT_EQ(ids(backlog.take(10)), range(8, 8));
}

// Stopped, the delivery may end once drained or at the deadline, whichever comes
// first; a pause then never outlasts the deadline.
TEST_F(BacklogTest, TheDeliveryMayEndWhenDrainedOrAtTheDeadline) {
  EventBatcher batcher(10, 0);
  Backlog idle(batcher, nullptr);
  Backlog::Batch batch;
  EventBatcher::Overflows overflows;
  EXPECT_FALSE(idle.mayEnd()) << "not stopped";
  idle.stop(std::chrono::seconds(60));
  EXPECT_TRUE(idle.mayEnd()) << "stopped and drained";

  Backlog late(batcher, nullptr);
  handOver(batcher, 1, 2, batch, overflows);
  late.route(batch, overflows);
  late.stop(std::chrono::seconds(60));
  EXPECT_FALSE(late.mayEnd()) << "events left before the deadline";
  late.take(10);
  late.consume(2);
  EXPECT_TRUE(late.mayEnd());

  Backlog overdue(batcher, nullptr);
  handOver(batcher, 3, 4, batch, overflows);
  overdue.route(batch, overflows);
  overdue.stop(std::chrono::milliseconds(100));
  const auto began = std::chrono::steady_clock::now();
  overdue.waitForWork(true);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(900));
  const auto until = began + std::chrono::seconds(30);
  while (!overdue.mayEnd() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(overdue.mayEnd()) << "past the deadline";
  EXPECT_EQ(ids(overdue.take(10)), range(3, 4)) << "the events stay for the spool";
}

// The delivery's wait ends when a take is routed after its last look at memory,
// not a second later, whether the take came before the wait began or during it.
TEST_F(BacklogTest, AWaitingDeliveryWakesForANewTake) {
  for (int routeFirst = 0; routeFirst < 2; ++routeFirst) {
    SCOPED_TRACE(routeFirst);
    EventBatcher batcher(10, 0);
    Backlog backlog(batcher, nullptr);
    std::atomic<bool> looked{false}, routed{false};
    std::thread delivery([&] {
      if (!backlog.take(10).empty()) return;
      looked = true;
      while (routeFirst && !routed) std::this_thread::yield();
      backlog.waitForWork(false);
    });
    while (!looked) std::this_thread::yield();
    Backlog::Batch batch;
    EventBatcher::Overflows overflows;
    handOver(batcher, 1, 1, batch, overflows);
    const auto began = std::chrono::steady_clock::now();
    backlog.route(batch, overflows);
    routed = true;
    delivery.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(800));
    EXPECT_EQ(ids(backlog.take(10)), range(1, 1));
  }
}

// The spill counts what the spool took, and drops only what a full or absent spool
// could not take, at ERROR; while the spool refuses, producers may not overflow.
TEST_F(BacklogTest, TheSpillDropsOnlyWhatAFullOrAbsentSpoolCannotTake) {
  struct Case {
    const char* what;
    bool spool;
    uint64_t limit;
    int events;  // handed over at a bound of 5: past it, producers overflow into records
    uint64_t spooled, dropped;
    const char* line;  // the ERROR line that says why, if any
    EventBatcher::Push atTheBound;
  };
  const Case cases[] = {
      {"room", true, 1ull << 30, 6, 6, 0, nullptr, EventBatcher::Push::kFirstOverflow},
      {"full", true, 1, 6, 0, 6, "Spool full or not writable (its limit of 1 bytes is reached)",
       EventBatcher::Push::kFull},
      // Without a spool no producer overflows; events are spooled only at a stop.
      {"absent", false, 0, 5, 0, 5, "5 queued events dropped at stop", EventBatcher::Push::kFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setLevel(ut::LogLevel::Warn);
    std::filesystem::remove_all(root_.path() + "/spool");
    std::unique_ptr<ut::Spool> spool = c.spool ? openSpool(c.limit) : nullptr;
    EventBatcher batcher(5, 1 << 20);
    batcher.allowOverflow(c.spool);
    ut::WriterCounts counts;
    ut::Spill spill(spool.get(), batcher, counts);
    Backlog::Batch batch;
    EventBatcher::Overflows overflows;
    handOver(batcher, 1, c.events, batch, overflows);
    ASSERT_EQ(overflows.size(), c.events > 5 ? 1u : 0u);
    spill.write(batch, overflows);
    EXPECT_EQ(counts.spooled.load(), c.spooled);
    EXPECT_EQ(counts.dropped.load(), c.dropped);
    EXPECT_EQ(batcher.held(), 0u);
    if (c.line != nullptr) {
      EXPECT_EQ(countLogContaining(c.line), 1u);
    } else {
      EXPECT_EQ(countLogContaining("ERROR"), 0u);
    }
    for (int i = 0; i < 5; ++i) batcher.push(numbered(i));
    EXPECT_EQ(batcher.push(numbered(6)), c.atTheBound);
  }
}

}  // namespace
}  // namespace trelmon::testing
