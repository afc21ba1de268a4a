// The event writer against the recording fake of the tracking library: order and
// recovery of the writer's thread, the bounded queue, the last pass at stop, the
// synchronous mode and a disabled writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "events/TTEvent.h"
#include "events/TTEventWriter.h"
#include "events/ThreadExecutor.h"
#include "events_fixture.h"
#include "writer_helpers.h"

namespace trelmon::testing {
namespace {

using ut::TTEventWriter;

class WriterTest : public EventsTest {
 protected:
  void SetUp() override {
    EventsTest::SetUp();
    setLevel(ut::LogLevel::Warn);  // the record printout would only slow the passes down
  }
};

TEST_F(WriterTest, EventsWaitForTheConnectionAndGoOutInOrder) {
  FakeEvsink& fake = loadFake();
  fake.initFailures = 3;  // the constructor's attempt and two passes fail
  RunningWriter running(writerSettings(1));
  for (int i = 1; i <= 20; ++i) running.writer->send(numbered(i));
  const auto began = std::chrono::steady_clock::now();
  running.start();
  for (int i = 21; i <= 40; ++i) running.writer->send(numbered(i));
  ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() == 40; }));
  // The two failed passes are each followed by a wait to the next whole second, so
  // the successful one comes more than a second later (never in a burst).
  EXPECT_GT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  running.stopAndJoin();

  EXPECT_EQ(idsOf(fake.tracked), range(1, 40));
  const std::vector<std::string> opening = {"check", "init-failed", "init-failed", "init-failed", "init"};
  EXPECT_EQ(std::vector<std::string>(fake.calls.begin(), fake.calls.begin() + 5), opening);
  EXPECT_EQ(countLog("ERROR TTEventWriter::initTT: TT initialization failed [rc=1]"), 3u);
  EXPECT_EQ(running.writer->droppedEvents(), 0u);
}

// More producer threads than the writer has lanes, so that some share one: every
// event goes out once, and each thread's events in the order it sent them.
TEST_F(WriterTest, ManyProducersEachKeepTheirOrderAndNothingIsLost) {
  FakeEvsink& fake = loadFake();
  RunningWriter running(writerSettings(1));
  running.start();
  constexpr int kThreads = 20, kEach = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&running, t] {
      for (int i = 0; i < kEach; ++i) running.writer->send(numbered(t * kEach + i));
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() == size_t{kThreads * kEach}; }));
  running.stopAndJoin();

  std::vector<int> last(kThreads, -1);
  std::vector<int> seen(kThreads * kEach, 0);
  for (const std::string& id : idsOf(fake.tracked)) {
    const int number = std::stoi(id);
    const int thread = number / kEach;
    EXPECT_GT(number, last[thread]) << "thread " << thread << " out of order";
    last[thread] = number;
    ++seen[number];
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kEach);
  EXPECT_EQ(running.writer->droppedEvents(), 0u);
}

// An event handed over again while it still waits in the queue goes out each time.
TEST_F(WriterTest, AnEventSentAgainWhileQueuedGoesOutEachTime) {
  FakeEvsink& fake = loadFake();
  RunningWriter running(writerSettings(1));
  TTEventWriter::EventPtr same = numbered(7);
  for (int i = 0; i < 3; ++i) running.writer->send(same);
  running.writer->send(numbered(8));
  running.start();
  ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() == 4; }));
  running.writer->send(same);  // taken by the writer by now: queued once more
  ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() == 5; }));
  running.stopAndJoin();
  EXPECT_EQ(idsOf(fake.tracked), (std::vector<std::string>{"7", "7", "7", "8", "7"}));
  EXPECT_EQ(same.use_count(), 1);  // the queue let go of it
}

TEST_F(WriterTest, ThrowingSendLosesThatEventAndTheRestFollowOnANewConnection) {
  FakeEvsink& fake = loadFake();
  fake.throwAtTrack = 4;
  RunningWriter running(writerSettings(1));
  for (int i = 1; i <= 10; ++i) running.writer->send(numbered(i));
  running.start();
  ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() == 9; }));
  running.stopAndJoin();

  std::vector<std::string> expected = range(1, 3);
  for (const std::string& id : range(5, 10)) expected.push_back(id);
  EXPECT_EQ(idsOf(fake.tracked), expected);
  const std::vector<std::string> calls = {"check", "init", "track", "track", "track", "throw",
                                          "shutdown", "init", "track", "track", "track", "track",
                                          "track", "track"};
  EXPECT_EQ(std::vector<std::string>(fake.calls.begin(), fake.calls.begin() + 14), calls);
  EXPECT_EQ(countLog("ERROR TTEventWriter::run: Unexpected exception occured in TTEvent::send"), 1u);
}

// A refused event waits for the next pass; three refusals in a row open the
// connection afresh, and only an event that the fresh connection refuses too is given
// up (counted and logged at ERROR).
TEST_F(WriterTest, RefusedEventsWaitAndOnlyOnesAFreshConnectionRefusesAreDropped) {
  struct Case {
    std::set<int> refused;             // track calls that refuse
    std::vector<std::string> sent;     // what reaches the library
    size_t dropped;
  };
  const std::vector<std::string> all = range(1, 10);
  std::vector<std::string> withoutThree = all;
  withoutThree.erase(withoutThree.begin() + 2);
  const Case cases[] = {
      {{3, 8}, all, 0},            // two single refusals: both events go later
      {{3, 4, 5}, all, 0},         // event 3 goes on the fresh connection
      {{3, 4, 5, 6}, withoutThree, 1},  // refused by the fresh connection as well
  };
  for (const Case& c : cases) {
    setLevel(ut::LogLevel::Warn);
    FakeEvsink& fake = loadFake();
    fake.refuseTracks = c.refused;
    RunningWriter running(writerSettings(1));
    for (int i = 1; i <= 10; ++i) running.writer->send(numbered(i));
    running.start();
    ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() == c.sent.size(); }));
    running.stopAndJoin();
    EXPECT_EQ(idsOf(fake.tracked), c.sent);
    EXPECT_EQ(countLog("WARN : EVSINK failed to send event [rc=5]"), c.refused.size());
    EXPECT_EQ(running.writer->droppedEvents(), c.dropped);
    EXPECT_EQ(countLog("ERROR TTEventWriter::run: 1 events dropped: refused by EVSINK on a new connection"),
              c.dropped);
    const long inits = std::count(fake.calls.begin(), fake.calls.end(), "init");
    EXPECT_EQ(inits, c.refused.size() >= 3 ? 2 : 1);
    ut::EvsinkLib::unload();
  }
}

TEST_F(WriterTest, FailedVersionCheckDisablesTracking) {
  FakeEvsink& fake = loadFake();
  fake.versionResult = 3;
  setLevel(ut::LogLevel::Debug);
  {
    RunningWriter running(writerSettings(1));
    running.writer->send(numbered(1));
    running.start();
    running.executor.join();  // run() returns at once on a disabled writer
    running.stopAndJoin();
  }
  EXPECT_EQ(fake.calls, std::vector<std::string>{"check"});
  const std::vector<std::string> expected = {
      "ERROR TTEventWriter::TTEventWriter: EVSINK version check failed. Tracking disabled.",
      "INFO TTEventWriter::~TTEventWriter: EVSINK shutdown successful"};
  std::vector<std::string> trackingLines;
  for (const std::string& line : log()) {
    if (line.find("Time=") == std::string::npos) trackingLines.push_back(line);
  }
  EXPECT_EQ(trackingLines, expected);
}

// The writer checks once, when it is made, that the tracking library has what it
// calls: without WOKA_track one ERROR line names it and the writer stays disabled in
// either mode (nothing is taken, nothing called, nothing dropped); a library without
// an optional function (this fake has no WOKA_resend) is used as the whole one is.
TEST_F(WriterTest, ALibraryWithoutAFunctionTheWriterCallsDisablesItWithOneLine) {
  for (int writerMT : {1, 0}) {
    SCOPED_TRACE(writerMT);
    setLevel(ut::LogLevel::Warn);
    FakeEvsink& fake = loadFake(kFakeEvsinkWithoutTrackFile);
    {
      RunningWriter running(writerSettings(writerMT));
      running.start();
      for (int i = 1; i <= 5; ++i) running.writer->send(numbered(i));
      running.executor.join();  // run() returns at once on a disabled writer
      EXPECT_EQ(running.writer->queuedEvents(), 0u);
      EXPECT_EQ(running.writer->droppedEvents(), 0u);
    }
    EXPECT_TRUE(fake.calls.empty()) << fake.calls.front();
    EXPECT_EQ(log(), std::vector<std::string>{"ERROR TTEventWriter::TTEventWriter: EVSINK lacks WOKA_track. "
                                               "Tracking disabled."});
  }
  FakeEvsink& whole = loadFake();
  RunningWriter running(writerSettings(1));
  running.start();
  running.writer->send(numbered(1));
  ASSERT_TRUE(whole.waitFor([&] { return whole.tracked.size() == 1; }));
  running.stopAndJoin();
}

// What the tracking library answers at its shutdown reaches the log at the level a
// user sees: events kept in its spool (9) are no failure; events it lost (7) are an
// error with its count.
TEST_F(WriterTest, TheLibrarysShutdownAnswerIsLoggedWithWhatItKeptOrLost) {
  struct Case {
    int32_t answer;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {9,
       {"INFO TTEventWriter::~TTEventWriter: EVSINK shutdown successful",
        "INFO TTEventWriter::~TTEventWriter: EVSINK kept its unacknowledged events in its spool for the next start"}},
      {7,
       {"WARN TTEventWriter::~TTEventWriter: EVSINK shutdown failed",
        "ERROR TTEventWriter::~TTEventWriter: EVSINK lost unacknowledged events at shutdown (its spool is full or "
        "cannot be written); 1000 events lost by EVSINK in this process"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeEvsink& fake = loadFake();
    fake.shutdownResult = c.answer;
    fake.droppedCount = 1000;
    setLevel(ut::LogLevel::Info);
    {
      RunningWriter running(writerSettings(1));
      running.start();
      running.stopAndJoin();
    }
    std::vector<std::string> shutdownLines;
    for (const std::string& line : log()) {
      if (line.find("~TTEventWriter: EVSINK") != std::string::npos) {
        shutdownLines.push_back(line);
      }
    }
    EXPECT_EQ(shutdownLines, c.lines);
    ut::EvsinkLib::unload();
  }
}

TEST_F(WriterTest, SynchronousSendsNeverOverlap) {
  FakeEvsink& fake = loadFake();
  fake.initFailures = 1;  // the constructor cannot connect: the first send does
  auto writer = boost::shared_ptr<TTEventWriter>(new TTEventWriter(writerSettings(0)));
  const int perThread = 200;
  auto produce = [&](int base) {
    for (int i = 0; i < perThread; ++i) writer->send(numbered(base + i));
  };
  std::thread first(produce, 0);
  std::thread second(produce, 100000);
  first.join();
  second.join();
  writer->run();  // returns at once in this mode
  writer->stop();
  writer->send(numbered(-1));  // dropped silently after stop

  std::lock_guard<std::mutex> lock(fake.mutex);
  EXPECT_FALSE(fake.overlapped);
  ASSERT_EQ(fake.tracked.size(), 2u * perThread);
  int nextFirst = 0;
  int nextSecond = 100000;
  for (const TrackedEvent& event : fake.tracked) {
    const int id = std::stoi(event.transactionId);
    int& next = id >= 100000 ? nextSecond : nextFirst;
    EXPECT_EQ(id, next);  // each thread's events in its own order
    next = id + 1;
  }
}

TEST_F(WriterTest, DropsEventsWhenQueueFullAndCountsThem) {
  FakeEvsink& fake = loadFake();
  RunningWriter running(writerSettings(1, 5));
  for (int i = 1; i <= 8; ++i) running.writer->send(numbered(i));
  EXPECT_EQ(running.writer->queuedEvents(), 5u);
  EXPECT_EQ(running.writer->droppedEvents(), 3u);
  EXPECT_EQ(countLog("ERROR TTEventWriter::send: Event queue full (5 events); new events are dropped"), 1u);

  running.start();
  ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() == 5; }));
  // The writer counts an event out just after the library took it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (running.writer->queuedEvents() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Room again: the count of the episode is reported once, and events are taken again.
  running.writer->send(numbered(9));
  ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() == 6; }));
  running.stopAndJoin();
  EXPECT_EQ(idsOf(fake.tracked), (std::vector<std::string>{"1", "2", "3", "4", "5", "9"}));
  EXPECT_EQ(countLog("ERROR TTEventWriter::run: Event queue has room again; 3 events were dropped"), 1u);
  EXPECT_EQ(running.writer->droppedEvents(), 3u);
}

// Producers on several threads take their places a few at a time: the bound is never
// passed, every event is either queued or counted as dropped, and only the places a
// lane holds in reserve can go unused.
TEST_F(WriterTest, ThreadsAtTheBoundNeverPassItAndLoseNothingUncounted) {
  FakeEvsink& fake = loadFake();
  constexpr size_t kLimit = 4096, kThreads = 8, kEach = 1000;
  RunningWriter running(writerSettings(1, kLimit));
  std::vector<std::thread> producers;
  for (size_t t = 0; t < kThreads; ++t) {
    producers.emplace_back([&running, t] {
      for (size_t i = 0; i < kEach; ++i) running.writer->send(numbered(static_cast<int>(t * kEach + i)));
    });
  }
  for (auto& p : producers) p.join();
  const size_t queued = running.writer->queuedEvents();
  const size_t dropped = running.writer->droppedEvents();
  EXPECT_LE(queued, kLimit);
  EXPECT_GE(queued, kLimit - kThreads * 4);  // 4 places a lane at this bound, at most
  EXPECT_EQ(queued + dropped, kThreads * kEach);
  running.start();
  ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() == queued; }));
  running.stopAndJoin();
  EXPECT_EQ(fake.tracked.size(), queued);
}

TEST_F(WriterTest, StopSendsWhatIsQueuedWhileConnected) {
  FakeEvsink& fake = loadFake();
  RunningWriter running(writerSettings(1));
  for (int i = 1; i <= 30; ++i) running.writer->send(numbered(i));
  // Stopped before its thread starts: the thread goes straight to the last pass.
  running.writer->stop();
  running.writer->send(numbered(31));  // after stop: dropped silently, not counted
  running.start();
  running.executor.join();
  // The last pass is bounded by its deadline, not by the queue: on a machine starved
  // of CPU it may end early. Whatever it sent is the queue's head in order, and the
  // rest is counted and reported, never lost silently.
  const std::vector<std::string> sent = idsOf(fake.tracked);
  ASSERT_FALSE(sent.empty());
  const std::vector<std::string> all = range(1, 30);
  EXPECT_EQ(sent, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(sent.size())));
  EXPECT_EQ(sent.size() + running.writer->droppedEvents(), 30u);
  EXPECT_EQ(countLogContaining("dropped"), sent.size() == 30 ? 0u : 1u);
}

TEST_F(WriterTest, StopGivesUpAfterTwoSecondsAndCountsWhatIsLeft) {
  FakeEvsink& fake = loadFake();
  fake.trackDelay = std::chrono::milliseconds(20);  // a slow server: ~100 events in the deadline
  RunningWriter running(writerSettings(1));
  const int queued = 1000;
  for (int i = 1; i <= queued; ++i) running.writer->send(numbered(i));
  running.writer->stop();
  const auto began = std::chrono::steady_clock::now();
  running.start();
  running.executor.join();
  const auto took = std::chrono::steady_clock::now() - began;

  const size_t sent = fake.tracked.size();
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, static_cast<size_t>(queued));
  EXPECT_EQ(idsOf(fake.tracked), range(1, static_cast<int>(sent)));
  const size_t left = queued - sent;
  EXPECT_EQ(running.writer->droppedEvents(), left);
  EXPECT_EQ(countLog("ERROR TTEventWriter::run: " + std::to_string(left) + " queued events dropped at stop"), 1u);
  EXPECT_LT(took, std::chrono::seconds(10));  // bounded, with room for a loaded machine
}

TEST_F(WriterTest, StopWithoutConnectionDropsAndCountsEverything) {
  FakeEvsink& fake = loadFake();
  fake.initFailures = 1000;  // the constructor and every attempt of the last pass fail
  RunningWriter running(writerSettings(1));
  for (int i = 1; i <= 7; ++i) running.writer->send(numbered(i));
  running.writer->stop();
  running.start();
  running.executor.join();
  EXPECT_TRUE(fake.tracked.empty());
  EXPECT_EQ(running.writer->droppedEvents(), 7u);
  EXPECT_EQ(countLog("ERROR TTEventWriter::run: 7 queued events dropped at stop"), 1u);
}

}  // namespace
}  // namespace trelmon::testing
