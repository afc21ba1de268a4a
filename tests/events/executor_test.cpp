// The thread executor: one runnable on a thread of the thread library, joined once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "events/ThreadExecutor.h"
#include "events_fixture.h"

namespace trelmon::testing {
namespace {

using ut::Runnable;
using ut::ThreadExecutor;

// A runnable whose run() does what the test case says.
class ScriptedRunnable : public Runnable {
 public:
  enum Kind { kReturn, kThrowStd, kThrowOther, kUntilStopped };
  explicit ScriptedRunnable(Kind kind) : kind_(kind) {}
  void run() override {
    started = true;
    switch (kind_) {
      case kReturn: break;
      case kThrowStd: throw std::runtime_error("runnable failed");
      case kThrowOther: throw 7;
      case kUntilStopped:
        while (!stopRequested.load()) std::this_thread::yield();
        break;
    }
    finished = true;
  }
  void stop() override { stopRequested = true; }

  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> stopRequested{false};

 private:
  Kind kind_;
};

class ExecutorTest : public EventsTest {};

TEST_F(ExecutorTest, JoinReturnsOnceTheRunnableHasEndedHoweverItEnds) {
  const ScriptedRunnable::Kind kinds[] = {ScriptedRunnable::kReturn, ScriptedRunnable::kThrowStd,
                                          ScriptedRunnable::kThrowOther};
  for (ScriptedRunnable::Kind kind : kinds) {
    auto runnable = boost::shared_ptr<ScriptedRunnable>(new ScriptedRunnable(kind));
    ThreadExecutor executor;
    EXPECT_TRUE(executor.isDone());
    executor.execute(runnable);
    executor.join();
    EXPECT_TRUE(runnable->started) << "kind " << kind;
    EXPECT_EQ(runnable->finished.load(), kind == ScriptedRunnable::kReturn);
    EXPECT_TRUE(executor.isDone());
    executor.join();  // a second join is harmless
  }
}

TEST_F(ExecutorTest, EmptyRunnableStartsNothing) {
  ThreadExecutor executor;
  executor.execute(boost::shared_ptr<Runnable>());
  EXPECT_TRUE(executor.isDone());
  executor.join();
  EXPECT_TRUE(executor.isDone());
}

TEST_F(ExecutorTest, JoinWaitsForRunUntilItIsStopped) {
  auto runnable = boost::shared_ptr<ScriptedRunnable>(new ScriptedRunnable(ScriptedRunnable::kUntilStopped));
  {
    ThreadExecutor executor;
    executor.execute(runnable);
    // The executor holds its own references while the thread runs.
    EXPECT_GE(runnable.use_count(), 3);
    EXPECT_FALSE(executor.isDone());
    // A second execute while the first runs starts nothing.
    auto second = boost::shared_ptr<ScriptedRunnable>(new ScriptedRunnable(ScriptedRunnable::kReturn));
    executor.execute(second);
    runnable->stop();
    executor.join();
    EXPECT_TRUE(runnable->finished);
    EXPECT_FALSE(second->started);
  }
  EXPECT_EQ(runnable.use_count(), 1);
}

}  // namespace
}  // namespace trelmon::testing
