// Delivers tracking events to the tracking server through the tracking library,
// from a thread of its own (multi-threaded mode) or on the caller's thread.
#pragma once
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "events/TTEvent.h"
#include "mtcompat/mtcompat.h"
#include "support/ConfigManager.h"
#include "support/Runnable.h"
#include "tracking/evsink.h"

namespace trelmon::domains::mb::userexit {

// Created once by the user exit and shared with the ThreadExecutor that runs it.
//
// Multi-threaded mode ("eventwriter.mt" 1): send() only appends to a bounded queue,
// under a lock of its thread's own; run() takes the whole queue at least once a
// second while a connection is open and sends it. At the bound
// ("eventwriter.queuelimit") new events are dropped and counted. stop() ends run(), which first sends what is queued for at
// most two seconds when a connection is open.
//
// Synchronous mode ("eventwriter.mt" 0): send() delivers on the caller's thread, one
// event at a time across all threads. run() returns at once.
//
// Nothing escapes send(): every failure is logged, and a failed delivery closes the
// connection so that the next event opens a new one.
class TTEventWriter : public Runnable {
 public:
  typedef boost::shared_ptr<TTEvent> EventPtr;

  // Checks the tracking library's version and opens the connection; tracking is
  // disabled for the writer's life when the check fails or a function is missing.
  // Never throws.
  TTEventWriter();
  // The same with the settings given (the tracking server address, the mode and the
  // queue bound are read from them once).
  explicit TTEventWriter(const Settings& config);
  // Closes the connection; events still queued are dropped and counted.
  ~TTEventWriter() override;
  TTEventWriter(const TTEventWriter&) = delete;
  TTEventWriter& operator=(const TTEventWriter&) = delete;

  // Called by broker threads. An empty pointer, a disabled or stopped writer, or a
  // full queue drop the event; never blocks on the tracking server in
  // multi-threaded mode.
  void send(const EventPtr& event);
  // The writer's thread (multi-threaded mode only).
  void run() override;
  // Asks run() to end; a second call is harmless.
  void stop() override;

  // Open and close the connection. Connection state belongs to the writer's thread in
  // multi-threaded mode and to the writer's mutex in synchronous mode: nobody else
  // calls these while the writer runs.
  void initTT();
  void shutdownTT();

  // Events dropped so far: at the bound, after repeated refusals, or at stop.
  uint64_t droppedEvents() const;
  // Events the writer holds: queued, or taken by its thread and not yet sent.
  size_t queuedEvents() const;

 private:
  typedef std::vector<EventPtr> Queue;

  // Appends what producers pushed since the last call to batch, oldest first.
  void takePushed(Queue& batch);
  // Sends batch in order. An event the library refuses is kept with the rest for the
  // next pass (dropped and counted at its third refusal); on an exception from the
  // library the failing event is lost, the connection closed and the rest kept. True
  // when the pass ended on a refusal.
  bool sendBatch(Queue& batch);
  // Keeps batch[from..] for the next pass, ahead of anything pushed meanwhile.
  void keep(Queue& batch, size_t from);
  // The last pass after stop: what is held goes out while a connection is open and
  // the deadline allows; the rest is dropped and counted.
  void flushAtStop();
  void reportDropsEnded(const char* label);
  // Wakes run() before its next whole second (a producer found the queue half full).
  void wake();

  // Producer side. Each producer appends to the vector of its thread's lane, under
  // the lane's own lock, so that broker threads neither wait for one another nor
  // write one cache line for every event; run() takes every lane whole, holding the
  // lock only to swap the vector. The events lie in a vector rather than in a chain
  // through the events themselves: the writer then reads its batch in order and the
  // processor fetches many events at once, where following a chain through a
  // second's worth of events waited for memory at every link. held_ counts the
  // events the writer holds (pushed, kept for the next pass or being sent) and the
  // places lanes have reserved for events to come, and enforces the bound: a lane
  // takes its places from held_ a few at a time (creditChunk_), again so that
  // producers do not meet on held_ at every event.
  static constexpr size_t kLanes = 16;
  struct alignas(64) Lane {
    std::mutex mutex;               // held to append one event or to swap the vector
    Queue pushed;                   // guarded by mutex, oldest first
    std::atomic<size_t> credit{0};  // places reserved and not used yet
  };
  // A place for one more event, from lane's credit or a new share of the bound;
  // false at the bound.
  bool reservePlace(Lane& lane);
  Lane lanes_[kLanes];
  alignas(64) std::atomic<size_t> held_{0};
  std::atomic<bool> stopRequested_{false};  // written under mutex_, read anywhere
  std::atomic<bool> dropping_{false};       // the bound was reached; new events are dropped
  std::atomic<uint64_t> droppedAtBound_{0}; // dropped since dropping_ was set
  std::atomic<uint64_t> droppedTotal_{0};   // dropped at the bound, after refusals or at stop

  // mutex_ and condition_ wake run() for stop() or a filling queue; wakeRequested_ is
  // guarded by mutex_. In synchronous mode mutex_ also serialises the deliveries and
  // guards the connection state below. The ConfigManager and Logger mutexes may be
  // taken inside it, never the reverse.
  alignas(64) mtc_mutex_t mutex_ = MTC_MUTEX_INITIALIZER;
  mtc_cond_t condition_;
  bool wakeRequested_ = false;

  // The writer's thread only (multi-threaded mode): events kept for the next pass,
  // and the vector that a lane's events are swapped into (its room is reused).
  Queue kept_;
  Queue taken_;

  // Connection state. Multi-threaded mode: written by the constructor, then only by
  // run()'s thread, then read by the destructor after that thread was joined.
  ConnectionSettings settings_;
  std::string ttasAddress_;
  bool initialized_ = false;      // a connection is open
  int refusals_ = 0;              // passes in a row that the library refused the first event

  // Fixed at construction.
  bool disabled_ = false;         // tracking is off for the writer's life
  const bool multiThreaded_;
  const size_t queueLimit_;       // most events the writer holds
  const size_t wakeMark_;         // held events at which a producer wakes run()
  const size_t creditChunk_;      // places a lane reserves at a time
};

}  // namespace trelmon::domains::mb::userexit
