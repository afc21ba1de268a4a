// Runs one Runnable on a thread of its own and lets the owner wait for its end.
#pragma once
#include <boost/shared_ptr.hpp>

#include "mtcompat/mtcompat.h"
#include "support/Runnable.h"

namespace trelmon::domains::mb::userexit {

class ThreadExecutor;

// What the started thread runs: the runnable, then the executor's markDone().
class RunnableWrapper {
 public:
  RunnableWrapper(const boost::shared_ptr<Runnable>& runnable, ThreadExecutor* executor);
  // Runs the runnable, swallowing whatever it throws, then marks the executor done.
  void run();

 private:
  boost::shared_ptr<Runnable> runnable_;  // a second reference besides the executor's
  ThreadExecutor* executor_;              // borrowed: the executor outlives its thread
};

// One executor runs one runnable once: execute() starts it, the owner asks the runnable
// to stop and then calls join(). All thread functions go through the thread library
// binding, which the exit checked complete before it started anything; called
// unbound (a test, a misuse) they throw SymbolNotFoundException out of
// execute()/join().
class ThreadExecutor {
 public:
  ThreadExecutor();
  // Reaps a thread that was started and never joined before the mutex goes, so the
  // thread never touches a destroyed executor (the owner still has to stop it first).
  ~ThreadExecutor();
  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;

  // Starts runnable on a new thread. An empty pointer, a second call while a thread is
  // started and not yet joined, or a failing thread creation start nothing.
  void execute(const boost::shared_ptr<Runnable>& runnable);
  // Waits until the runnable's run() has returned, then reaps the thread. Returns at
  // once when nothing runs; a second join is harmless.
  void join();
  bool isDone();
  // Called by the worker once run() has returned; the worker touches nothing of the
  // executor afterwards.
  void markDone();

 private:
  // mutex_ guards done_ and started_; condition_ is signalled when done_ turns true.
  // thread_ is written by execute() and read by join() under the mutex.
  mtc_thread_t thread_ = nullptr;
  mtc_mutex_t mutex_ = MTC_MUTEX_INITIALIZER;
  mtc_cond_t condition_;
  bool done_ = true;      // true while nothing runs
  bool started_ = false;  // a thread was created and is not yet joined

  boost::shared_ptr<Runnable> runnable_;
  boost::shared_ptr<RunnableWrapper> wrapper_;  // the thread's argument, kept alive here
};

}  // namespace trelmon::domains::mb::userexit
