// The producer side of the event writer: per-thread lanes that broker threads append
// to, the bound on the events held in memory, and the overflow past that bound.
#pragma once
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "events/TTEvent.h"

namespace trelmon::domains::mb::userexit {

// Each producer appends to the vector of its thread's lane (one of kLanes, taken in
// turn by threads at their first event: ThreadLane.h), under the lane's own lock, so
// that broker threads neither wait for one another (unless more than kLanes share
// the lanes) nor write one cache line for every event; the writer's thread takes every lane whole, holding the lock only
// to swap the vector. The events lie in a vector rather than in a chain through the
// events themselves: the writer then reads its batch in order and the processor
// fetches many events at once. held_ counts the events in memory (in lanes, in the
// writer's backlog or being delivered) and the places lanes have reserved for events
// to come, and enforces the bound: a lane takes its places from held_ a few at a
// time (creditChunk_), again so that producers do not meet on held_ at every event.
//
// Overflow: at the bound, while the writer allows it (a spool with room), a producer
// does not drop its event but encodes it as a spool record into its lane's overflow
// bytes, which only the spool can take. Encoding costs the producer about what the
// writer's thread would pay to spool the event, so the spill gets CPU in proportion
// to the broker threads that produce, however little the writer's thread gets; the
// writer's thread then only writes the bytes. Once a lane has overflow bytes, its
// next events follow them there until the writer takes the lane, so a lane's events
// keep their order. The overflow bytes have a bound of their own.
class EventBatcher {
 public:
  typedef boost::shared_ptr<TTEvent> EventPtr;
  typedef std::vector<EventPtr> Batch;

  // Spool records encoded by producers past the bound, taken with a lane's events.
  struct Overflow {
    size_t after = 0;    // they follow the batch's events before this index
    std::string bytes;   // framed spool records
    size_t events = 0;
  };
  typedef std::vector<Overflow> Overflows;

  // limit: most events held in memory (0 is taken as 1); overflowLimit: most bytes
  // of overflow records held (0: no overflow, events are refused at the bound).
  EventBatcher(size_t limit, size_t overflowLimit);
  EventBatcher(const EventBatcher&) = delete;
  EventBatcher& operator=(const EventBatcher&) = delete;

  enum class Push {
    kTaken,         // appended
    kTakenHalfFull, // appended, and the held events just reached half the bound
    kOverflowed,    // encoded into the lane's overflow bytes
    kFirstOverflow, // the same, and the lane's overflow was empty before
    kFull,          // at the bound (and past the overflow's): not taken
  };
  // Any thread; never blocks on anything but its lane's short lock.
  Push push(const EventPtr& event);
  // The writer's thread: appends every pushed event to batch, each lane's in order,
  // and each lane's overflow to overflows (empty when none).
  void takeAll(Batch& batch, Overflows& overflows);
  // count held events left memory (delivered, spooled or dropped).
  void release(size_t count) { held_.fetch_sub(count, std::memory_order_relaxed); }
  // bytes of taken overflow were written to the spool or dropped.
  void releaseOverflow(size_t bytes) { overflowBytes_.fetch_sub(bytes, std::memory_order_relaxed); }
  // The writer's thread: whether producers may overflow (the spool has room).
  void allowOverflow(bool allowed) { overflowAllowed_.store(allowed, std::memory_order_relaxed); }

  // Events in memory (reserved places not counted).
  size_t held() const;
  size_t limit() const { return limit_; }
  size_t halfMark() const { return halfMark_; }

 private:
  static constexpr size_t kLanes = 16;
  struct alignas(64) Lane {
    std::mutex mutex;               // held to append one event or to swap the vector
    Batch pushed;                   // guarded by mutex, oldest first
    Overflow overflow;              // guarded by mutex; newer than every pushed event
    std::atomic<size_t> credit{0};  // places reserved and not used yet
  };
  // A place for one more event, from lane's credit or a new share of the bound;
  // false at the bound. halfFull tells that this share reached the half mark.
  bool reservePlace(Lane& lane, bool& halfFull);
  // With lane's lock held: encodes event at the end of the lane's overflow; false
  // when overflow is not allowed, its bound is reached or the event cannot be encoded.
  bool overflowInto(Lane& lane, const TTEvent& event);

  Lane lanes_[kLanes];
  alignas(64) std::atomic<size_t> held_{0};
  std::atomic<size_t> overflowBytes_{0};
  std::atomic<bool> overflowAllowed_{false};
  Batch taken_;  // the writer's thread only: a lane's vector is swapped into it
  const size_t limit_;
  const size_t halfMark_;
  const size_t creditChunk_;
  const size_t overflowLimit_;
};

}  // namespace trelmon::domains::mb::userexit
