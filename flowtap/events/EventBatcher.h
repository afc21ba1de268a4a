// The producer side of the event writer: per-thread lanes that broker threads append
// to, and the bound on the events held in memory.
#pragma once
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <mutex>
#include <vector>

#include "events/TTEvent.h"

namespace trelmon::domains::mb::userexit {

// Each producer appends to the vector of its thread's lane, under the lane's own
// lock, so that broker threads neither wait for one another nor write one cache line
// for every event; the writer's thread takes every lane whole, holding the lock only
// to swap the vector. The events lie in a vector rather than in a chain through the
// events themselves: the writer then reads its batch in order and the processor
// fetches many events at once. held_ counts the events in memory (in lanes, in the
// writer's backlog or being delivered) and the places lanes have reserved for events
// to come, and enforces the bound: a lane takes its places from held_ a few at a
// time (creditChunk_), again so that producers do not meet on held_ at every event.
class EventBatcher {
 public:
  typedef boost::shared_ptr<TTEvent> EventPtr;
  typedef std::vector<EventPtr> Batch;

  // limit: most events held in memory (0 is taken as 1).
  explicit EventBatcher(size_t limit);
  EventBatcher(const EventBatcher&) = delete;
  EventBatcher& operator=(const EventBatcher&) = delete;

  enum class Push {
    kTaken,         // appended
    kTakenHalfFull, // appended, and the held events just reached half the bound
    kFull,          // at the bound: not taken
  };
  // Any thread; never blocks on anything but its lane's short lock.
  Push push(const EventPtr& event);
  // The writer's thread: appends every pushed event to batch, each lane's in order.
  void takeAll(Batch& batch);
  // count held events left memory (delivered, spooled or dropped).
  void release(size_t count) { held_.fetch_sub(count, std::memory_order_relaxed); }

  // Events in memory (reserved places not counted).
  size_t held() const;
  size_t limit() const { return limit_; }
  size_t halfMark() const { return halfMark_; }

 private:
  static constexpr size_t kLanes = 16;
  struct alignas(64) Lane {
    std::mutex mutex;               // held to append one event or to swap the vector
    Batch pushed;                   // guarded by mutex, oldest first
    std::atomic<size_t> credit{0};  // places reserved and not used yet
  };
  // A place for one more event, from lane's credit or a new share of the bound;
  // false at the bound. halfFull tells that this share reached the half mark.
  bool reservePlace(Lane& lane, bool& halfFull);

  Lane lanes_[kLanes];
  alignas(64) std::atomic<size_t> held_{0};
  Batch taken_;  // the writer's thread only: a lane's vector is swapped into it
  const size_t limit_;
  const size_t halfMark_;
  const size_t creditChunk_;
};

}  // namespace trelmon::domains::mb::userexit
