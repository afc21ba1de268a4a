// Runs one Runnable on a thread of the thread library and lets the owner join it.
#include "events/ThreadExecutor.h"

#include "binding/ScopedLock.h"
#include "binding/ThreadLibrary.h"

namespace trelmon::domains::mb::userexit {

namespace {

// Thread entry: a C boundary, so nothing may escape it; RunnableWrapper::run()
// catches everything the runnable throws.
void* threadEntry(void* argument) {
  if (argument != nullptr) static_cast<RunnableWrapper*>(argument)->run();
  return nullptr;
}

}  // namespace

RunnableWrapper::RunnableWrapper(const boost::shared_ptr<Runnable>& runnable,
                                 ThreadExecutor* executor)
    : runnable_(runnable), executor_(executor) {}

void RunnableWrapper::run() {
  try {
    runnable_->run();
  } catch (...) {
    // The thread ends normally whatever the runnable threw; the executor still
    // becomes done.
  }
  executor_->markDone();
}

// Without a bound thread library the mutex keeps its static initialisation and nothing
// can run on this executor: execute() reports that by throwing, and join() has
// nothing to wait for.
ThreadExecutor::ThreadExecutor() : condition_() {
  if (!ThreadLibrary::isBound()) return;
  ThreadLibrary::pthread_mutex_init(&mutex_, nullptr);
  ThreadLibrary::pthread_cond_init(&condition_, nullptr);
}

ThreadExecutor::~ThreadExecutor() {
  join();
  if (ThreadLibrary::isBound()) {
    ThreadLibrary::pthread_mutex_destroy(&mutex_);
    ThreadLibrary::pthread_cond_destroy(&condition_);
  }
  wrapper_.reset();
  runnable_.reset();
}

void ThreadExecutor::execute(const boost::shared_ptr<Runnable>& runnable) {
  if (!runnable) return;
  ScopedLock lock(&mutex_);
  if (started_) return;  // one runnable, once
  runnable_ = runnable;
  wrapper_.reset(new RunnableWrapper(runnable, this));
  if (ThreadLibrary::pthread_create(&thread_, nullptr, threadEntry, wrapper_.get()) == 0) {
    done_ = false;
    started_ = true;
  }
}

void ThreadExecutor::join() {
  mtc_thread_t thread = nullptr;
  {
    ScopedLock lock(&mutex_);
    while (!done_) ThreadLibrary::pthread_cond_wait(&condition_, &mutex_);
    if (!started_) return;
    started_ = false;
    thread = thread_;
  }
  // Reaped outside the mutex: the worker has left markDone() (or is about to) and
  // needs nothing of the executor any more.
  ThreadLibrary::pthread_join(thread, nullptr);
}

bool ThreadExecutor::isDone() {
  ScopedLock lock(&mutex_);
  return done_;
}

void ThreadExecutor::markDone() {
  ScopedLock lock(&mutex_);
  done_ = true;
  ThreadLibrary::pthread_cond_signal(&condition_);
}

}  // namespace trelmon::domains::mb::userexit
