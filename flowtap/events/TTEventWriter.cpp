// The event writer: a bounded queue drained by the writer's own thread, or delivery
// on the caller's thread.
#include "events/TTEventWriter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>

#include "events/EvsinkLib.h"
#include "events/ThreadLane.h"
#include "binding/ScopedLock.h"
#include "binding/ThreadLibrary.h"
#include "support/ConfigManager.h"
#include "binding/Exception.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

const char kClassLabel[] = "class trelmon::domains::mb::userexit::TTEventWriter";

constexpr int32_t kConnectTimeout = 5000;
constexpr int32_t kConnectRetries = 0;
constexpr int32_t kConnectRetryInterval = 5000;
constexpr uint16_t kLibraryQueueSize = 1000;
// The last pass after stop sends for at most this long.
constexpr std::chrono::seconds kStopFlushDeadline(2);
// An event the tracking library refuses this many passes in a row is dropped.
constexpr int kMaxRefusals = 3;

// "eventwriter.queuelimit"; a limit of 0 would drop every event, so the default
// holds instead.
size_t queueLimitOf(const Settings& settings) {
  return settings.queueLimit != 0 ? settings.queueLimit : Settings().queueLimit;
}

}  // namespace

TTEventWriter::TTEventWriter() : TTEventWriter(ConfigManager::getInstance().snapshot()) {}

TTEventWriter::TTEventWriter(const Settings& config)
    : condition_(),
      ttasAddress_(config.ttasAddress()),
      multiThreaded_(config.writerMT == 1),
      queueLimit_(queueLimitOf(config)),
      wakeMark_(queueLimit_ / 2 > 0 ? queueLimit_ / 2 : 1),
      // Small bounds are kept exactly; large ones lose at most 1/1024 to each lane.
      creditChunk_(std::min<size_t>(std::max<size_t>(queueLimit_ / 1024, 1), 32)) {
  TraceScope trace(kClassLabel, "TTEventWriter");
  std::memset(&settings_, 0, sizeof settings_);
  try {
    ThreadLibrary::pthread_mutex_init(&mutex_, nullptr);
    ThreadLibrary::pthread_cond_init(&condition_, nullptr);
    if (EvsinkLib::WOKA_check_version_(0) != 0) {
      disabled_ = true;
      Logger::error("TTEventWriter::TTEventWriter", "EVSINK version check failed. Tracking disabled.");
    } else {
      initTT();
    }
  } catch (const SymbolNotFoundException& e) {
    Logger::error("TTEventWriter::TTEventWriter", "%s", e.getMessage());
    disabled_ = true;
    initialized_ = false;
  }
}

TTEventWriter::~TTEventWriter() {
  TraceScope trace(kClassLabel, "~TTEventWriter");
  // No other thread is left: the writer's thread was joined before the last
  // reference went. Events still held belong to a thread that never ran, or were
  // pushed by a producer racing with stop().
  Queue left;
  left.swap(kept_);
  takePushed(left);
  if (!left.empty()) {
    Logger::warn("TTEventWriter::~TTEventWriter", "%zu queued events dropped at stop", left.size());
  }
  if (dropping_.load()) {
    Logger::warn("TTEventWriter::~TTEventWriter", "Event queue has room again; %llu events were dropped",
                 static_cast<unsigned long long>(droppedAtBound_.load()));
  }
  try {
    ThreadLibrary::pthread_mutex_destroy(&mutex_);
    ThreadLibrary::pthread_cond_destroy(&condition_);
  } catch (const SymbolNotFoundException& e) {
    Logger::error("TTEventWriter::~TTEventWriter", "%s", e.getMessage());
  }
  try {
    if (initialized_ && EvsinkLib::WOKA_shutdown(&settings_) != 0) {
      Logger::warn("TTEventWriter::~TTEventWriter", "EVSINK shutdown failed");
    } else {
      Logger::info("TTEventWriter::~TTEventWriter", "EVSINK shutdown successful");
    }
  } catch (const SymbolNotFoundException& e) {
    Logger::error("TTEventWriter::~TTEventWriter", "%s", e.getMessage());
  }
  initialized_ = false;
}

void TTEventWriter::initTT() {
  TraceScope trace(kClassLabel, "initTT");
  if (initialized_) shutdownTT();
  std::memset(&settings_, 0, sizeof settings_);
  settings_.server = ttasAddress_.c_str();
  settings_.connect_timeout = kConnectTimeout;
  settings_.connect_retries = kConnectRetries;
  settings_.connect_retry_interval = kConnectRetryInterval;
  settings_.reserved1 = 0;
  settings_.reserved2 = 0;
  settings_.queue_size = kLibraryQueueSize;
  Logger::info("TTEventWriter::initTT",
               "Connection settings: server=%s, connect_timeout=%d, connect_retries=%d, "
               "connect_retry_interval=%d, queue_size=%d",
               settings_.server, static_cast<int>(settings_.connect_timeout),
               static_cast<int>(settings_.connect_retries),
               static_cast<int>(settings_.connect_retry_interval),
               static_cast<int>(settings_.queue_size));
  const int32_t rc = EvsinkLib::WOKA_init(&settings_);
  if (rc == 0) {
    Logger::info("TTEventWriter::initTT", "TT initialized");
    initialized_ = true;
  } else {
    Logger::error("TTEventWriter::initTT", "TT initialization failed [rc=%d]", static_cast<int>(rc));
  }
}

void TTEventWriter::shutdownTT() {
  TraceScope trace(kClassLabel, "shutdownTT");
  initialized_ = false;
  const int32_t rc = EvsinkLib::WOKA_shutdown(&settings_);
  if (rc != 0) {
    Logger::warn("TTEventWriter::shutdownTT", "TT Shutdown failed");
  } else {
    Logger::info("TTEventWriter::shutdownTT", "TT shutdown successful");
  }
}

void TTEventWriter::send(const EventPtr& event) {
  TraceScope trace(kClassLabel, "send");
  if (!event) return;
  if (multiThreaded_) {
    if (disabled_ || stopRequested_.load(std::memory_order_acquire)) return;
    Lane& lane = lanes_[threadLane(kLanes)];
    if (!reservePlace(lane)) {
      droppedAtBound_.fetch_add(1, std::memory_order_relaxed);
      droppedTotal_.fetch_add(1, std::memory_order_relaxed);
      if (!dropping_.load(std::memory_order_relaxed) && !dropping_.exchange(true)) {
        Logger::warn("TTEventWriter::send", "Event queue full (%zu events); new events are dropped",
                     queueLimit_);
      }
      return;
    }
    try {
      std::lock_guard<std::mutex> hold(lane.mutex);
      lane.pushed.push_back(event);
    } catch (...) {
      lane.credit.fetch_add(1, std::memory_order_relaxed);  // the place goes back
      throw;
    }
    return;
  }

  // Synchronous mode: the mutex is held across the call into the tracking library on
  // purpose. It serialises the deliveries of all broker threads over the one
  // connection, which the library does not allow to be used concurrently.
  ScopedLock lock(&mutex_);
  if (disabled_ || stopRequested_.load()) return;
  try {
    if (!initialized_) initTT();
    event->send(&settings_);
  } catch (const SymbolNotFoundException& e) {
    Logger::error("TTEventWriter::send", "%s", e.getMessage());
  } catch (...) {
    Logger::error("TTEventWriter::send", "Unexpected error occurred while sending event.");
    try {
      shutdownTT();
    } catch (const SymbolNotFoundException& e) {
      Logger::error("TTEventWriter::send", "%s", e.getMessage());
    }
  }
}

bool TTEventWriter::reservePlace(Lane& lane) {
  size_t credit = lane.credit.load(std::memory_order_relaxed);
  while (credit > 0) {
    if (lane.credit.compare_exchange_weak(credit, credit - 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  const size_t before = held_.fetch_add(creditChunk_, std::memory_order_relaxed);
  if (before >= queueLimit_) {
    held_.fetch_sub(creditChunk_, std::memory_order_relaxed);
    return false;
  }
  size_t granted = creditChunk_;
  if (before + granted > queueLimit_) {  // only what is left up to the bound
    held_.fetch_sub(before + granted - queueLimit_, std::memory_order_relaxed);
    granted = queueLimit_ - before;
  }
  if (granted > 1) lane.credit.fetch_add(granted - 1, std::memory_order_relaxed);
  // Half full: the thread is woken instead of waiting for its next whole second.
  if (before < wakeMark_ && wakeMark_ <= before + granted) wake();
  return true;
}

void TTEventWriter::wake() {
  try {
    ScopedLock lock(&mutex_);
    wakeRequested_ = true;
    ThreadLibrary::pthread_cond_signal(&condition_);
  } catch (const SymbolNotFoundException&) {
    // Without the thread library the writer's thread does not run either.
  }
}

void TTEventWriter::takePushed(Queue& batch) {
  for (Lane& lane : lanes_) {
    {
      std::lock_guard<std::mutex> hold(lane.mutex);
      if (lane.pushed.empty()) continue;
      taken_.swap(lane.pushed);  // the lane goes on in the emptied vector of the last take
    }
    batch.insert(batch.end(), std::make_move_iterator(taken_.begin()),
                 std::make_move_iterator(taken_.end()));
    taken_.clear();
  }
}

void TTEventWriter::keep(Queue& batch, size_t from) {
  kept_.insert(kept_.end(), batch.begin() + static_cast<std::ptrdiff_t>(from), batch.end());
}

bool TTEventWriter::sendBatch(Queue& batch) {
  for (size_t i = 0; i < batch.size(); ++i) {
    // A stop during a long batch leaves the rest to the bounded last pass.
    if (stopRequested_.load(std::memory_order_relaxed)) {
      keep(batch, i);
      return false;
    }
    bool accepted = true;
    try {
      if (!batch[i]) {
        Logger::warn("TTEventWriter::run", "Null event object detected");
      } else {
        accepted = batch[i]->send(&settings_);
      }
    } catch (...) {
      Logger::error("TTEventWriter::run", "Unexpected exception occured in TTEvent::send");
      // The failing event is lost; the rest follows on a new connection.
      held_.fetch_sub(1, std::memory_order_relaxed);
      keep(batch, i + 1);
      refusals_ = 0;
      shutdownTT();
      return false;
    }
    if (accepted) {
      refusals_ = 0;
      held_.fetch_sub(1, std::memory_order_relaxed);
      batch[i].reset();  // freed while its memory is still in the cache from the send
      continue;
    }
    // The library did not take the event (its own queue is full while the server is
    // away): it and the rest wait for the next pass. An event refused again and again
    // is given up, so that it cannot hold the queue up for ever.
    if (++refusals_ < kMaxRefusals) {
      keep(batch, i);
      return true;
    }
    refusals_ = 0;
    held_.fetch_sub(1, std::memory_order_relaxed);
    droppedTotal_.fetch_add(1, std::memory_order_relaxed);
    Logger::warn("TTEventWriter::run", "Event refused %d times by EVSINK; dropped", kMaxRefusals);
  }
  return false;
}

void TTEventWriter::run() {
  TraceScope trace(kClassLabel, "run");
  if (disabled_ || !multiThreaded_) return;
  Queue batch;
  bool refused = false;  // the last pass ended on a refusal: wait before the next
  while (!stopRequested_.load(std::memory_order_acquire)) {
    try {
      // Opening the connection may take the whole connect timeout; producers never
      // wait for it. The connection state is this thread's alone.
      refused = false;
      if (!initialized_) initTT();
      if (initialized_) {
        {
          ScopedLock lock(&mutex_);
          wakeRequested_ = false;
        }
        batch.swap(kept_);
        takePushed(batch);
        refused = sendBatch(batch);
        reportDropsEnded("TTEventWriter::run");
      }
    } catch (const SymbolNotFoundException& e) {
      Logger::error("TTEventWriter::run", "%s", e.getMessage());
    }
    batch.clear();  // what was not sent is kept for the next pass
    ScopedLock lock(&mutex_);
    // A producer asked for an early pass: go again at once, unless no connection
    // could be opened or the library refused, when the next attempt waits as usual.
    if (stopRequested_.load() || (wakeRequested_ && initialized_ && !refused)) continue;
    // The next whole second of the same clock the thread library waits by: time()
    // reads a coarser clock that lags a few milliseconds behind at each whole second,
    // which would make deadlines that have already passed.
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct timespec deadline;
    deadline.tv_sec = now.tv_sec + 1;
    deadline.tv_nsec = 0;
    try {
      ThreadLibrary::pthread_cond_timedwait(&condition_, &mutex_, &deadline);
    } catch (const SymbolNotFoundException& e) {
      Logger::error("TTEventWriter::run", "%s", e.getMessage());
    }
  }
  flushAtStop();
}

void TTEventWriter::flushAtStop() {
  Queue rest;
  rest.swap(kept_);
  takePushed(rest);
  size_t done = 0;
  if (initialized_) {
    const auto deadline = std::chrono::steady_clock::now() + kStopFlushDeadline;
    for (; done < rest.size() && std::chrono::steady_clock::now() < deadline; ++done) {
      try {
        if (rest[done] && !rest[done]->send(&settings_)) break;  // refused: no time to wait
        rest[done].reset();  // freed while still in the cache
      } catch (...) {
        Logger::error("TTEventWriter::run", "Unexpected exception occured in TTEvent::send");
        ++done;
        try {
          shutdownTT();
        } catch (const SymbolNotFoundException& e) {
          Logger::error("TTEventWriter::run", "%s", e.getMessage());
        }
        break;
      }
    }
  }
  held_.fetch_sub(rest.size(), std::memory_order_relaxed);
  const size_t left = rest.size() - done;
  if (left > 0) {
    droppedTotal_.fetch_add(left, std::memory_order_relaxed);
    Logger::warn("TTEventWriter::run", "%zu queued events dropped at stop", left);
  }
  reportDropsEnded("TTEventWriter::run");
}

void TTEventWriter::reportDropsEnded(const char* label) {
  if (!dropping_.load() || held_.load() >= queueLimit_) return;
  if (!dropping_.exchange(false)) return;
  const uint64_t dropped = droppedAtBound_.exchange(0);
  Logger::warn(label, "Event queue has room again; %llu events were dropped",
               static_cast<unsigned long long>(dropped));
}

void TTEventWriter::stop() {
  TraceScope trace(kClassLabel, "stop");
  try {
    ScopedLock lock(&mutex_);
    stopRequested_.store(true, std::memory_order_release);
    if (multiThreaded_) ThreadLibrary::pthread_cond_signal(&condition_);
  } catch (const SymbolNotFoundException& e) {
    Logger::error("TTEventWriter::stop", "%s", e.getMessage());
  }
}

uint64_t TTEventWriter::droppedEvents() const { return droppedTotal_.load(); }

size_t TTEventWriter::queuedEvents() const {
  size_t reserved = 0;
  for (const Lane& lane : lanes_) reserved += lane.credit.load();
  const size_t held = held_.load();
  return held > reserved ? held - reserved : 0;
}

}  // namespace trelmon::domains::mb::userexit
