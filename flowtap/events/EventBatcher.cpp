// Per-thread lanes, the memory bound of the event writer and the overflow past it.
#include "events/EventBatcher.h"

#include <algorithm>
#include <iterator>

#include "events/SpoolRecord.h"
#include "events/ThreadLane.h"

namespace trelmon::domains::mb::userexit {

// With limit 100000, halfMark_ is 50000 and creditChunk_ is min(97, 32) = 32; with limit 10,
// 10/1024 is 0, so the chunk is 1 and every place is taken from held_ itself.
EventBatcher::EventBatcher(size_t limit, size_t overflowLimit)
    : limit_(std::max<size_t>(limit, 1)),
      halfMark_(std::max<size_t>(limit_ / 2, 1)),
      // Small bounds are kept exactly; large ones lose at most 1/1024 to each lane.
      creditChunk_(std::min<size_t>(std::max<size_t>(limit_ / 1024, 1), 32)),
      overflowLimit_(overflowLimit) {}

EventBatcher::Push EventBatcher::push(const EventPtr& event) {
  Lane& lane = lanes_[threadLane(kLanes)];
  bool halfFull = false;
  // The place is reserved before the lane lock is taken, so the lock covers only the append or the
  // encoding.
  const bool placed = reservePlace(lane, halfFull);
  std::lock_guard<std::mutex> hold(lane.mutex);
  // A place that was reserved but is not used because the lane already has overflow goes back to
  // the lane's credit below.
  if (placed && lane.overflow.events == 0) {
    try {
      lane.pushed.push_back(event);
    } catch (...) {
      lane.credit.fetch_add(1, std::memory_order_relaxed);  // the place goes back
      throw;
    }
    return halfFull ? Push::kTakenHalfFull : Push::kTaken;
  }
  // Behind overflow bytes the event goes there too, to keep the lane's order.
  if (placed) lane.credit.fetch_add(1, std::memory_order_relaxed);
  // This is read before overflowInto adds the event, so it tells whether this event opened the
  // lane's overflow.
  const bool first = lane.overflow.events == 0;
  if (!overflowInto(lane, *event)) return Push::kFull;
  return first ? Push::kFirstOverflow : Push::kOverflowed;
}

bool EventBatcher::overflowInto(Lane& lane, const TTEvent& event) {
  if (!overflowAllowed_.load(std::memory_order_relaxed)) return false;
  // The check comes before encoding, so each lane that passes it at once can carry the total past
  // overflowLimit_ by one record.
  if (overflowBytes_.load(std::memory_order_relaxed) >= overflowLimit_) return false;
  EventRecord record;
  event.fillRecord(&record);
  std::string& bytes = lane.overflow.bytes;
  const size_t before = bytes.size();
  if (!appendSpoolRecord(record, bytes)) return false;
  overflowBytes_.fetch_add(bytes.size() - before, std::memory_order_relaxed);
  ++lane.overflow.events;
  return true;
}

// Example: limit 100, chunk 32, before 96 gives granted 4, with 28 handed back and 3 left as lane
// credit. Before 32 gives halfFull, since 32 < 50 <= 64.
bool EventBatcher::reservePlace(Lane& lane, bool& halfFull) {
  size_t credit = lane.credit.load(std::memory_order_relaxed);
  while (credit > 0) {
    if (lane.credit.compare_exchange_weak(credit, credit - 1, std::memory_order_relaxed)) return true;
  }
  const size_t before = held_.fetch_add(creditChunk_, std::memory_order_relaxed);
  // Concurrent callers may briefly push held_ past the bound, but each one takes back its own
  // chunk.
  if (before >= limit_) {
    held_.fetch_sub(creditChunk_, std::memory_order_relaxed);
    return false;
  }
  size_t granted = creditChunk_;
  if (before + granted > limit_) {  // only what is left up to the bound
    held_.fetch_sub(before + granted - limit_, std::memory_order_relaxed);
    granted = limit_ - before;
  }
  if (granted > 1) lane.credit.fetch_add(granted - 1, std::memory_order_relaxed);
  halfFull = before < halfMark_ && halfMark_ <= before + granted;
  return true;
}

void EventBatcher::takeAll(Batch& batch, Overflows& overflows) {
  for (Lane& lane : lanes_) {
    Overflow overflow;
    {
      std::lock_guard<std::mutex> hold(lane.mutex);
      if (lane.pushed.empty() && lane.overflow.events == 0) continue;
      taken_.swap(lane.pushed);  // the lane goes on in the emptied vector of the last take
      if (lane.overflow.events != 0) std::swap(overflow, lane.overflow);
    }
    batch.insert(batch.end(), std::make_move_iterator(taken_.begin()), std::make_move_iterator(taken_.end()));
    taken_.clear();
    if (overflow.events != 0) {
      // The overflow follows every event taken so far, from this lane and from the lanes before
      // it.
      overflow.after = batch.size();
      overflows.push_back(std::move(overflow));
    }
  }
}

size_t EventBatcher::held() const {
  size_t reserved = 0;
  for (const Lane& lane : lanes_) reserved += lane.credit.load(std::memory_order_relaxed);
  const size_t held = held_.load(std::memory_order_relaxed);
  // Credit and held_ are read at different moments, so the difference is clamped at zero.
  return held > reserved ? held - reserved : 0;
}

}  // namespace trelmon::domains::mb::userexit
