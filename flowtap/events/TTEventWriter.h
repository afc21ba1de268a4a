// Delivers tracking events to the tracking server through the tracking library,
// from a thread of its own (multi-threaded mode) or on the caller's thread.
#pragma once
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "events/TTEvent.h"
#include "mtcompat/mtcompat.h"
#include "support/Runnable.h"
#include "tracking/evsink.h"

namespace trelmon::domains::mb::userexit {

// Created once by the user exit and shared with the ThreadExecutor that runs it.
//
// Multi-threaded mode ("eventwriter.mt" 1): send() only appends to a bounded queue;
// run() takes the whole queue at least once a second while a connection is open and
// sends it. At the bound new events are dropped and counted. stop() ends run(), which
// first sends what is queued for at most two seconds when a connection is open.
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

  // Events dropped so far because the queue was full or still queued at stop.
  uint64_t droppedEvents();
  // Events waiting in the queue.
  size_t queuedEvents();

 private:
  typedef std::vector<EventPtr> Queue;

  // Sends batch in order; on an exception from the tracking library the failing
  // event is lost, the connection closed and the rest put back at the queue's front.
  void sendBatch(Queue& batch);
  // The last pass after stop: what is queued goes out while a connection is open and
  // the deadline allows; the rest is dropped and counted.
  void flushAtStop();
  void reportDropsEnded(const char* label);

  // Synchronisation data. mutex_ guards everything down to wakeRequested_, and in
  // synchronous mode also the connection state below, so that sends never overlap.
  // The ConfigManager and Logger mutexes may be taken inside it, never the reverse.
  mtc_mutex_t mutex_ = MTC_MUTEX_INITIALIZER;
  mtc_cond_t condition_;          // wakes run() for stop() or a filling queue
  bool stopRequested_ = false;
  Queue queue_;                   // events waiting for run(), in the order of send()
  bool dropping_ = false;         // the queue reached its bound; new events are dropped
  uint64_t droppedAtBound_ = 0;   // dropped since dropping_ was set
  uint64_t droppedTotal_ = 0;     // dropped at the bound or at stop, over the writer's life
  bool wakeRequested_ = false;    // a producer signalled run() because the queue fills

  // Connection state. Multi-threaded mode: written by the constructor, then only by
  // run()'s thread, then read by the destructor after that thread was joined.
  ConnectionSettings settings_;
  std::string ttasAddress_;
  bool initialized_ = false;      // a connection is open

  // Fixed at construction.
  bool disabled_ = false;         // tracking is off for the writer's life
  const bool multiThreaded_;
  const size_t queueLimit_;       // most events the queue holds
};

}  // namespace trelmon::domains::mb::userexit
