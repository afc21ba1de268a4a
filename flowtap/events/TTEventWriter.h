// Delivers tracking events to the tracking server through the tracking library,
// from threads of its own (multi-threaded mode) or on the caller's thread; keeps in a
// spool on local disk what cannot be delivered in time.
#pragma once
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "events/EventBatcher.h"
#include "events/EventExporter.h"
#include "events/Spool.h"
#include "events/SpoolRecord.h"
#include "events/TTEvent.h"
#include "mtcompat/mtcompat.h"
#include "support/ConfigManager.h"
#include "support/Runnable.h"

namespace trelmon::domains::mb::userexit {

// Created once by the user exit and shared with the ThreadExecutor that runs it.
//
// Multi-threaded mode ("eventwriter.mt" 1): send() only appends to a lane of the
// batcher (bounded by "eventwriter.queuelimit"). run() takes the lanes at least once
// a second and hands the events on in order to a delivery thread of its own, which
// sends them through the exporter: first what the spool holds, then the events in
// memory. When half the bound is held in memory (the server does not keep up or is
// away), run() moves the events to the spool instead, and keeps appending there
// until the delivery thread has read the spool to its end; so events stay in order
// and broker threads rarely meet the bound. A broker thread that meets it while the
// spool has room encodes its event as a spool record itself (the batcher's overflow),
// which run() writes to the spool; so the bound drops nothing while the spool has
// room, however little of the processor the writer's thread gets, and broker threads
// still never touch the disk. stop() ends run(): the delivery goes on for at most two
// seconds, and what is left then goes to the spool for the next start. Only a full or
// unusable spool, a missing one, or the overflow's own bound drops events; every drop
// is counted and logged at ERROR.
//
// Synchronous mode ("eventwriter.mt" 0): send() delivers on the caller's thread, one
// event at a time across all threads. run() returns at once.
class TTEventWriter : public Runnable {
 public:
  typedef boost::shared_ptr<TTEvent> EventPtr;

  // Checks the tracking library's version, opens the spool and the connection;
  // tracking is disabled for the writer's life when the check fails or a function
  // is missing. Never throws.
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
  class DeliveryThread;

  // Takes every lane's events and overflow records, and counts them handed over.
  void takeFromLanes(Batch& batch, EventBatcher::Overflows& overflows);
  // run()'s pass: events taken from the lanes go to the backlog in memory, or to the
  // spool once half the bound is held or broker threads overflowed the bound.
  void route(Batch& batch, EventBatcher::Overflows& overflows);
  // Writes a take to the spool in order: each lane's events, then its overflow.
  void spill(Batch& batch, EventBatcher::Overflows& overflows);
  void spoolBytes(EventBatcher::Overflow& overflow);
  // Writes events [from, to) to the spool (front: ahead of this run's spooled
  // events); the ones that do not fit are dropped and counted. Releases them all
  // from memory.
  void spoolOrDrop(Batch& events, size_t from, size_t to, bool front);
  // One append of framed records; counts them spooled, or logs a full spool once.
  bool writeToSpool(const std::string& block, size_t events, bool front);
  void drop(size_t count, const char* label, const char* why);
  // The delivery thread: the spool first, then the backlog in memory, until stopped
  // and either empty or past the deadline.
  void deliverAll();
  bool deliverFromSpool();
  // Sends a chunk of spooled records under their identity; false when it must go
  // one event at a time instead (a record that does not fit the identity's frames).
  bool resendChunk(const Spool::Chunk& chunk);
  bool deliverFromMemory();
  // Waits for stop, or at most a second: until run() hands on more events, or
  // (pause) for the whole second, as after a refusal or a failed connection.
  void waitForWork(bool pause);
  bool deliveryMayEnd();
  void waitForNextPass();
  void wakeRun();
  void logSummary();

  EventBatcher batcher_;
  EventExporter exporter_;
  std::unique_ptr<Spool> spool_;   // null: no spool (none set or not usable)

  // Wakes run() for stop() or a half-full bound; wakeRequested_ is guarded by mutex_.
  // In synchronous mode mutex_ serialises the deliveries.
  mtc_mutex_t mutex_ = MTC_MUTEX_INITIALIZER;
  mtc_cond_t condition_;
  bool wakeRequested_ = false;
  std::atomic<bool> stopRequested_{false};

  // The backlog between run() and the delivery thread, oldest first: the spool's
  // unread records, then memory_. While spilling_, run() appends to the spool only.
  std::mutex backlogMutex_;
  std::condition_variable backlogChanged_;
  std::deque<EventPtr> memory_;
  bool spilling_ = false;
  bool spoolWriting_ = false;      // run() is appending outside the lock
  uint64_t backlogVersion_ = 0;    // counts run()'s hand-overs
  bool deliveryStop_ = false;      // the delivery ends at deliveryDeadline_
  std::atomic<bool> deliveryStopping_{false};  // deliveryStop_, readable without the lock
  std::chrono::steady_clock::time_point deliveryDeadline_;
  Batch inFlight_;                 // the delivery thread's: taken from memory_, not sent yet
  std::vector<SpooledEvent> resendEvents_;   // the delivery thread's: a chunk decoded
  std::vector<EventRecord> resendRecords_;

  // Counts.
  std::atomic<uint64_t> handedOver_{0};
  std::atomic<uint64_t> delivered_{0};      // of this run's events
  std::atomic<uint64_t> resent_{0};         // spooled by earlier runs, delivered now
  std::atomic<uint64_t> spooled_{0};        // this run's events written to the spool
  std::atomic<uint64_t> unspooled_{0};      // of them, delivered in this run
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> dropping_{false};       // an episode of drops at the bound is on
  std::atomic<uint64_t> droppedAtBound_{0}; // in that episode
  bool spoolFullLogged_ = false;            // run()'s thread
  std::function<void()> spillHook_;

  bool disabled_ = false;
  const bool multiThreaded_;
};

}  // namespace trelmon::domains::mb::userexit
