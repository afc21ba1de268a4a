// Per-thread lanes and the memory bound of the event writer.
#include "events/EventBatcher.h"

#include <algorithm>
#include <iterator>

#include "events/ThreadLane.h"

namespace trelmon::domains::mb::userexit {

EventBatcher::EventBatcher(size_t limit)
    : limit_(std::max<size_t>(limit, 1)),
      halfMark_(std::max<size_t>(limit_ / 2, 1)),
      // Small bounds are kept exactly; large ones lose at most 1/1024 to each lane.
      creditChunk_(std::min<size_t>(std::max<size_t>(limit_ / 1024, 1), 32)) {}

EventBatcher::Push EventBatcher::push(const EventPtr& event) {
  Lane& lane = lanes_[threadLane(kLanes)];
  bool halfFull = false;
  if (!reservePlace(lane, halfFull)) return Push::kFull;
  try {
    std::lock_guard<std::mutex> hold(lane.mutex);
    lane.pushed.push_back(event);
  } catch (...) {
    lane.credit.fetch_add(1, std::memory_order_relaxed);  // the place goes back
    throw;
  }
  return halfFull ? Push::kTakenHalfFull : Push::kTaken;
}

bool EventBatcher::reservePlace(Lane& lane, bool& halfFull) {
  size_t credit = lane.credit.load(std::memory_order_relaxed);
  while (credit > 0) {
    if (lane.credit.compare_exchange_weak(credit, credit - 1, std::memory_order_relaxed)) return true;
  }
  const size_t before = held_.fetch_add(creditChunk_, std::memory_order_relaxed);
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

void EventBatcher::takeAll(Batch& batch) {
  for (Lane& lane : lanes_) {
    {
      std::lock_guard<std::mutex> hold(lane.mutex);
      if (lane.pushed.empty()) continue;
      taken_.swap(lane.pushed);  // the lane goes on in the emptied vector of the last take
    }
    batch.insert(batch.end(), std::make_move_iterator(taken_.begin()), std::make_move_iterator(taken_.end()));
    taken_.clear();
  }
}

size_t EventBatcher::held() const {
  size_t reserved = 0;
  for (const Lane& lane : lanes_) reserved += lane.credit.load(std::memory_order_relaxed);
  const size_t held = held_.load(std::memory_order_relaxed);
  return held > reserved ? held - reserved : 0;
}

}  // namespace trelmon::domains::mb::userexit
