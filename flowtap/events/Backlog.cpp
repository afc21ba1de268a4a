// The event writer's backlog: memory or spool, the in-flight events, the delivery's end.
#include "events/Backlog.h"

#include <algorithm>
#include <iterator>

#include "events/Spool.h"

namespace trelmon::domains::mb::userexit {

Backlog::Backlog(EventBatcher& batcher, Spool* spool) : batcher_(batcher), spool_(spool) {}

// With nothing to route, it returns false without bumping version_ or waking the delivery.
bool Backlog::route(Batch& batch, EventBatcher::Overflows& overflows) {
  if (batch.empty() && overflows.empty()) return false;
  bool toSpool = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Overflow records can only go to the spool, and they are newer than memory.
    const bool pressed = batcher_.held() >= batcher_.halfMark() || !overflows.empty();
    // Spilling is switched on only once; while it lasts, memory stays empty, because every later
    // take goes to the spool.
    if (!spilling_ && spool_ != nullptr && pressed) {
      spilling_ = true;
      const size_t before = memory_.size();
      // Memory's events are older than this take, so they go in front of it.
      batch.insert(batch.begin(), std::make_move_iterator(memory_.begin()), std::make_move_iterator(memory_.end()));
      memory_.clear();
      // Each overflow's place shifts by the events put in front: with 3 events in memory, an
      // overflow after 2 becomes after 5.
      for (EventBatcher::Overflow& overflow : overflows) overflow.after += before;
    }
    if (spilling_) {
      // spoolWriting_ keeps take() from ending the spill and drained() from answering true until
      // spilled() is called.
      spoolWriting_ = true;
      toSpool = true;
    } else {
      memory_.insert(memory_.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      batch.clear();
    }
    // A new version makes waitForWork(false) return, since it differs from the seen_ of the last
    // take().
    ++version_;
  }
  changed_.notify_all();
  return toSpool;
}

void Backlog::spilled() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    spoolWriting_ = false;
    ++version_;
  }
  changed_.notify_all();
}

bool Backlog::spilling() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spilling_;
}

void Backlog::stop(Clock::duration deadline) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    deadline_ = Clock::now() + deadline;
    // stopping_ is set inside the lock, next to stop_ and deadline_, for lock-free readers.
    stopping_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

Backlog::Clock::duration Backlog::timeLeft() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stop_) return Clock::duration::max();
  // Clamped at zero, so a passed deadline never gives a negative time.
  return std::max(Clock::duration::zero(), deadline_ - Clock::now());
}

void Backlog::takeLeft(Batch& older, Batch& newer) {
  // inFlight_ is swapped without the lock, since only the delivery thread touches it and it has
  // ended.
  older.swap(inFlight_);
  inFlight_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  newer.assign(std::make_move_iterator(memory_.begin()), std::make_move_iterator(memory_.end()));
  memory_.clear();
}

Backlog::Batch& Backlog::take(size_t most) {
  // Unconsumed in-flight events come back first, so a refused delivery retries the same events in
  // order.
  if (!inFlight_.empty()) return inFlight_;
  std::lock_guard<std::mutex> lock(mutex_);
  // Recording version_ here lets waitForWork(false) wait only for hand-overs after this take.
  seen_ = version_;
  if (memory_.empty()) {
    // Everything spooled has been read: events may stay in memory again.
    if (spilling_ && !spoolWriting_ && !(spool_ != nullptr && spool_->hasUnread())) spilling_ = false;
    return inFlight_;
  }
  // With most 256 and 1000 events in memory, the first 256 move to inFlight_ and 744 stay.
  const auto end = memory_.begin() + static_cast<std::ptrdiff_t>(std::min(most, memory_.size()));
  inFlight_.assign(std::make_move_iterator(memory_.begin()), std::make_move_iterator(end));
  memory_.erase(memory_.begin(), end);
  return inFlight_;
}

void Backlog::consume(size_t count) {
  // Clamped to what is in flight, so the batcher never has more released than was taken.
  count = std::min(count, inFlight_.size());
  inFlight_.erase(inFlight_.begin(), inFlight_.begin() + static_cast<std::ptrdiff_t>(count));
  batcher_.release(count);
}

bool Backlog::mayEnd() {
  // Asked before every event: while no stop is asked, an atomic read answers.
  if (!stopping()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return Clock::now() >= deadline_ || drainedLocked();
}

bool Backlog::drained() {
  std::lock_guard<std::mutex> lock(mutex_);
  return drainedLocked();
}

bool Backlog::drainedLocked() {
  // hasUnread() takes the spool's lock while mutex_ is held.
  return memory_.empty() && inFlight_.empty() && !spoolWriting_ && !(spool_ != nullptr && spool_->hasUnread());
}

void Backlog::waitForWork(bool pause) {
  std::unique_lock<std::mutex> lock(mutex_);
  const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
  if (stop_) {
    // When stopping, a call without pause returns at once; a pause ends at one second or at the
    // deadline, whichever comes first.
    if (pause) changed_.wait_until(lock, std::min(until, deadline_));
    return;
  }
  // The predicate ignores hand-overs during a pause, so a pause lasts the full second unless
  // stop() is called.
  changed_.wait_until(lock, until, [&] { return stop_ || (!pause && version_ != seen_); });
}

}  // namespace trelmon::domains::mb::userexit
