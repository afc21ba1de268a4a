// The ordered backlog of the event writer between the writer's thread, which takes
// the lanes, and the delivery thread, which sends: events in memory behind whatever
// the spool holds unread.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "events/EventBatcher.h"

namespace trelmon::domains::mb::userexit {

class Spool;

// Oldest first: the delivery's in-flight events (taken from memory only once the
// spool had nothing to read), the spool's unread records, the events in memory. The
// delivery reads the spool before it takes from memory again. While memory holds less
// than half the bound, taken events stay in memory and nothing touches the disk.
// Once half the bound is held (the delivery does not keep up) or producers overflowed
// the bound, route() turns to spilling: what memory holds and every later take go to
// the spool, until the delivery has read the spool to its end; so a thread's events
// keep their order across memory and spool.
//
// Threads: route(), spilled(), spilling(), stop() and takeLeft() belong to the
// writer's thread; take(), consume(), inFlight(), mayEnd(), drained() and
// waitForWork() to the delivery thread; stopping() to either. mutex_ guards
// the shared state below; it is held for bookkeeping and across the delivery's waits
// (which release it), and inside it the spool's own lock is taken to ask whether the
// spool holds unread records. Nothing else is called with it held.
class Backlog {
 public:
  typedef EventBatcher::Batch Batch;
  typedef std::chrono::steady_clock Clock;

  // spool: null when there is none (nothing is ever spilled then). Events leaving
  // memory are released from batcher's bound.
  Backlog(EventBatcher& batcher, Spool* spool);
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  // The writer's thread. Routes a take of the lanes: true when it must go to the
  // spool, in order: batch (with memory's events ahead of it) and overflows (their
  // places moved along); the caller writes them and then calls spilled(). False when
  // the events went to memory (batch is empty then).
  bool route(Batch& batch, EventBatcher::Overflows& overflows);
  void spilled();
  bool spilling() const;
  // The delivery ends once drained, or at the latest after deadline from now.
  void stop(Clock::duration deadline);
  // Once the delivery thread ended: older gets what it took and did not send (older
  // than anything spooled since), newer what memory still holds.
  void takeLeft(Batch& older, Batch& newer);

  // The delivery thread. The events to send next, oldest first: the in-flight events
  // left from before, or else up to most taken from memory; empty when memory is.
  Batch& take(size_t most);
  // The first count in-flight events left memory (sent or given up).
  void consume(size_t count);
  bool inFlight() const { return !inFlight_.empty(); }
  // stop() was called; an atomic read.
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // Stopping and drained, or past the stop's deadline.
  bool mayEnd();
  // Stopping, the time left until the stop's deadline (zero past it); a duration
  // longer than any stop before stop().
  Clock::duration timeLeft();
  // Nothing is left in memory, in flight, being spilled or unread in the spool.
  bool drained();
  // Waits at most a second: until route() or spilled() hands on more than the last
  // take() saw (pause: for the whole second, as after a refusal). Stopping, only a
  // pause waits, and never past the deadline.
  void waitForWork(bool pause);

 private:
  bool drainedLocked();

  EventBatcher& batcher_;
  Spool* const spool_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // route() handed on or stop() was called
  std::deque<EventBatcher::EventPtr> memory_;
  bool spilling_ = false;
  bool spoolWriting_ = false;  // the writer's thread is writing a take to the spool
  uint64_t version_ = 0;       // counts route()'s hand-overs and spilled()
  uint64_t seen_ = 0;          // version_ at the delivery's last take()
  bool stop_ = false;
  Clock::time_point deadline_;
  std::atomic<bool> stopping_{false};  // stop_, readable without the lock

  Batch inFlight_;  // the delivery thread's (the writer's once it ended)
};

}  // namespace trelmon::domains::mb::userexit
