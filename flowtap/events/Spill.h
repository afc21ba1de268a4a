// Writing the event writer's takes to the spool: events encoded in blocks, and the
// records producers encoded past the memory bound.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "events/EventBatcher.h"
#include "events/WriterCounts.h"

namespace trelmon::domains::mb::userexit {

class Spool;

// Used by one thread at a time: the writer's thread, or its owner once it ended.
// Events and records it writes are counted spooled; those the spool cannot take
// (full, not writable, or none at all) are counted dropped and logged at ERROR. A
// drop is counted nowhere else on this path, so a spool with room drops nothing.
// While the spool refuses writes, producers may not overflow the bound (their events
// would only be dropped later); the first write it takes again allows it once more.
class Spill {
 public:
  typedef EventBatcher::Batch Batch;

  // spool may be null: everything handed over is dropped then.
  Spill(Spool* spool, EventBatcher& batcher, WriterCounts& counts);
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  // A take in order: each lane's events, then its overflow records. Empties both.
  void write(Batch& batch, EventBatcher::Overflows& overflows);
  // Events [from, to) of events (front: ahead of this run's spooled events); each
  // leaves memory, written or dropped.
  void writeEvents(Batch& events, size_t from, size_t to, bool front);
  // Called before each write to the spool; set before the writer starts. Tests hold
  // or slow the spill with it, as a slow disk would.
  void setHook(std::function<void()> hook) { hook_ = std::move(hook); }

 private:
  void writeOverflow(EventBatcher::Overflow& overflow);
  // One append of framed records; counts them spooled, or logs a full spool once.
  bool append(const std::string& block, size_t events, bool front);

  Spool* const spool_;
  EventBatcher& batcher_;
  WriterCounts& counts_;
  std::function<void()> hook_;
  bool fullLogged_ = false;
};

}  // namespace trelmon::domains::mb::userexit
