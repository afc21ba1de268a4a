// Delivers tracking events to the tracking server through the tracking library,
// from threads of its own (multi-threaded mode) or on the caller's thread; keeps in a
// spool on local disk what cannot be delivered in time.
#pragma once
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "events/Backlog.h"
#include "events/EventBatcher.h"
#include "events/EventExporter.h"
#include "events/Spill.h"
#include "events/Spool.h"
#include "events/SpoolRecord.h"
#include "events/TTEvent.h"
#include "events/WriterCounts.h"
#include "support/ConfigManager.h"
#include "support/Runnable.h"

namespace trelmon::domains::mb::userexit {

// Created once by the user exit and shared with the ThreadExecutor that runs it.
//
// Multi-threaded mode ("eventwriter.mt" 1): send() only appends to a lane of the
// batcher (bounded by "eventwriter.queuelimit"). run() takes the lanes at least once
// a second and routes the events through the backlog (Backlog.h): into memory, or
// to the spool (Spill.h) once half the bound is held; a delivery thread of its own
// (Delivery.h) sends the backlog through the exporter, the spool first. A broker
// thread that meets the bound while the spool has room encodes its event as a spool
// record itself (the batcher's overflow), which run() writes to the spool; so the
// bound drops nothing while the spool has room, and broker threads never touch the
// disk. stop() ends run(): the delivery goes on for at most two seconds, and what is
// left then goes to the spool for the next start. Only a full or unusable spool, a
// missing one, or the overflow's own bound drops events; every drop is counted and
// logged at ERROR.
//
// Synchronous mode ("eventwriter.mt" 0): send() delivers on the caller's thread, one
// event at a time across all threads. run() returns at once.
//
// Locks: syncMutex_ serialises synchronous deliveries; wakeMutex_ guards the wake-up
// of run(); the backlog and the spool have their own (see there). All waits measure
// time by the steady clock.
class TTEventWriter : public Runnable {
 public:
  typedef boost::shared_ptr<TTEvent> EventPtr;

  // Checks that the tracking library has the functions the writer calls and its
  // version, opens the spool and the connection; tracking is disabled for the
  // writer's life when a check fails. Never throws.
  TTEventWriter();
  // The same with the settings given (read once).
  explicit TTEventWriter(const Settings& config);
  // Spools what is still held, logs the run's counts, closes the connection.
  ~TTEventWriter() override;
  TTEventWriter(const TTEventWriter&) = delete;
  TTEventWriter& operator=(const TTEventWriter&) = delete;

  // Called by broker threads; never blocks on the server or the disk in
  // multi-threaded mode.
  void send(const EventPtr& event);
  // The writer's thread (multi-threaded mode only).
  void run() override;
  // Asks run() to end; a second call is harmless.
  void stop() override;

  // Open and close the connection (nobody else calls these while the writer runs).
  void initTT();
  void shutdownTT();

  // Events dropped so far: at the bound, with the spool full, refused for good, or
  // lost in a failing library.
  uint64_t droppedEvents() const;
  // Events the writer holds in memory.
  size_t queuedEvents() const;
  // Events of this run written to the spool so far.
  uint64_t spooledEvents() const;

  // Called on the writer's thread before each write to the spool; set before the
  // writer starts. Tests hold or slow the spill with it, as a slow disk would.
  void setSpillHook(std::function<void()> hook);

 private:
  typedef EventBatcher::Batch Batch;

  void sendNow(const EventPtr& event);
  void dropAtBound();
  // Takes every lane's events and overflow records, counts them handed over and
  // routes them to memory or to the spool (batch and overflows: reused buffers).
  void pass(Batch& batch, EventBatcher::Overflows& overflows);
  void countHandedOver(const Batch& batch, const EventBatcher::Overflows& overflows);
  // Waits for stop, a wake-up, or until the next pass is due.
  void waitForNextPass();
  void wakeRun();
  // After the delivery ended: what it left goes to the spool (or is dropped).
  void spoolWhatIsLeft();
  void reportDropEpisodeEnd();
  void logSummary();

  EventBatcher batcher_;
  EventExporter exporter_;
  std::unique_ptr<Spool> spool_;   // null: no spool (none set or not usable)
  WriterCounts counts_;
  std::unique_ptr<Backlog> backlog_;
  std::unique_ptr<Spill> spill_;

  std::mutex syncMutex_;           // synchronous mode: one delivery at a time
  std::mutex wakeMutex_;           // guards wakeRequested_
  std::condition_variable wake_;
  bool wakeRequested_ = false;
  std::atomic<bool> stopRequested_{false};

  std::atomic<bool> dropping_{false};       // an episode of drops at the bound is on
  std::atomic<uint64_t> droppedAtBound_{0}; // in that episode

  bool disabled_ = false;
  const bool multiThreaded_;
};

}  // namespace trelmon::domains::mb::userexit
