// The event writer: a bounded queue drained by the writer's own thread, or delivery
// on the caller's thread.
#include "events/TTEventWriter.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "events/EvsinkLib.h"
#include "binding/ScopedLock.h"
#include "binding/ThreadLibrary.h"
#include "support/ConfigManager.h"
#include "support/Exception.h"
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
constexpr size_t kDefaultQueueLimit = 200000;
// How often a pass looks for a stop request while it sends.
constexpr size_t kStopCheckInterval = 256;

size_t configuredQueueLimit() {
  return kDefaultQueueLimit;
}

}  // namespace

TTEventWriter::TTEventWriter()
    : condition_(),
      multiThreaded_(ConfigManager::getInstance().multiThreadedWriter()),
      queueLimit_(configuredQueueLimit()) {
  TraceScope trace(kClassLabel, "TTEventWriter");
  std::memset(&settings_, 0, sizeof settings_);
  ttasAddress_ = ConfigManager::getInstance().getTTAS();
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
  // reference went. Events still queued belong to a thread that never ran.
  if (!queue_.empty()) {
    Logger::warn("TTEventWriter::~TTEventWriter", "%zu queued events dropped at stop", queue_.size());
  }
  if (dropping_) {
    Logger::warn("TTEventWriter::~TTEventWriter", "Event queue has room again; %llu events were dropped",
                 static_cast<unsigned long long>(droppedAtBound_));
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
    bool startedDropping = false;
    {
      ScopedLock lock(&mutex_);
      if (disabled_ || stopRequested_) return;
      if (queue_.size() >= queueLimit_) {
        startedDropping = !dropping_;
        dropping_ = true;
        ++droppedAtBound_;
        ++droppedTotal_;
      } else {
        queue_.push_back(event);
        // Past half the bound the thread is woken instead of waiting for its next
        // whole second, once per pass.
        if (!wakeRequested_ && queue_.size() >= queueLimit_ / 2) {
          wakeRequested_ = true;
          try {
            ThreadLibrary::pthread_cond_signal(&condition_);
          } catch (const SymbolNotFoundException&) {
          }
        }
      }
    }
    if (startedDropping) {
      Logger::warn("TTEventWriter::send", "Event queue full (%zu events); new events are dropped",
                   queueLimit_);
    }
    return;
  }

  // Synchronous mode: the mutex is held across the call into the tracking library on
  // purpose. It serialises the deliveries of all broker threads over the one
  // connection, which the library does not allow to be used concurrently.
  ScopedLock lock(&mutex_);
  if (disabled_ || stopRequested_) return;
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

void TTEventWriter::sendBatch(Queue& batch) {
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i % kStopCheckInterval == kStopCheckInterval - 1) {
      // A stop during a long batch leaves the rest to the bounded last pass.
      ScopedLock lock(&mutex_);
      if (stopRequested_) {
        queue_.insert(queue_.begin(), batch.begin() + static_cast<std::ptrdiff_t>(i), batch.end());
        return;
      }
    }
    try {
      if (!batch[i]) {
        Logger::warn("TTEventWriter::run", "Null event object detected");
      } else {
        batch[i]->send(&settings_);
      }
    } catch (...) {
      Logger::error("TTEventWriter::run", "Unexpected exception occured in TTEvent::send");
      // The failing event is lost; the rest goes back in front of what producers
      // queued meanwhile, so the order of send() is kept.
      {
        ScopedLock lock(&mutex_);
        queue_.insert(queue_.begin(), batch.begin() + static_cast<std::ptrdiff_t>(i) + 1, batch.end());
      }
      shutdownTT();
      return;
    }
  }
}

void TTEventWriter::run() {
  TraceScope trace(kClassLabel, "run");
  if (disabled_ || !multiThreaded_) return;
  Queue batch;
  ScopedLock lock(&mutex_);
  while (!stopRequested_) {
    lock.unlock();
    try {
      // Opening the connection may take the whole connect timeout: it is done without
      // the mutex, so producers never wait for it. The connection state is this
      // thread's alone.
      if (!initialized_) initTT();
      if (initialized_) {
        {
          ScopedLock taking(&mutex_);
          batch.swap(queue_);  // producers get the previous pass's (cleared) storage
          wakeRequested_ = false;
        }
        reportDropsEnded("TTEventWriter::run");
        sendBatch(batch);
        batch.clear();
      }
    } catch (const SymbolNotFoundException& e) {
      Logger::error("TTEventWriter::run", "%s", e.getMessage());
    }
    lock.lock();
    // A producer asked for an early pass: go again at once, unless no connection
    // could be opened, when the next attempt waits as usual.
    if (stopRequested_ || (wakeRequested_ && initialized_)) continue;
    struct timespec deadline;
    deadline.tv_sec = std::time(nullptr) + 1;
    deadline.tv_nsec = 0;
    try {
      ThreadLibrary::pthread_cond_timedwait(&condition_, &mutex_, &deadline);
    } catch (const SymbolNotFoundException& e) {
      Logger::error("TTEventWriter::run", "%s", e.getMessage());
    }
  }
  lock.unlock();
  flushAtStop();
}

void TTEventWriter::flushAtStop() {
  Queue rest;
  {
    ScopedLock lock(&mutex_);
    rest.swap(queue_);
  }
  size_t done = 0;
  if (initialized_) {
    const auto deadline = std::chrono::steady_clock::now() + kStopFlushDeadline;
    for (; done < rest.size() && std::chrono::steady_clock::now() < deadline; ++done) {
      try {
        if (rest[done]) rest[done]->send(&settings_);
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
  const size_t left = rest.size() - done;
  if (left > 0) {
    {
      ScopedLock lock(&mutex_);
      droppedTotal_ += left;
    }
    Logger::warn("TTEventWriter::run", "%zu queued events dropped at stop", left);
  }
  reportDropsEnded("TTEventWriter::run");
}

void TTEventWriter::reportDropsEnded(const char* label) {
  uint64_t dropped = 0;
  {
    ScopedLock lock(&mutex_);
    if (!dropping_) return;
    dropping_ = false;
    dropped = droppedAtBound_;
    droppedAtBound_ = 0;
  }
  Logger::warn(label, "Event queue has room again; %llu events were dropped",
               static_cast<unsigned long long>(dropped));
}

void TTEventWriter::stop() {
  TraceScope trace(kClassLabel, "stop");
  try {
    ScopedLock lock(&mutex_);
    stopRequested_ = true;
    if (multiThreaded_) ThreadLibrary::pthread_cond_signal(&condition_);
  } catch (const SymbolNotFoundException& e) {
    Logger::error("TTEventWriter::stop", "%s", e.getMessage());
  }
}

uint64_t TTEventWriter::droppedEvents() {
  ScopedLock lock(&mutex_);
  return droppedTotal_;
}

size_t TTEventWriter::queuedEvents() {
  ScopedLock lock(&mutex_);
  return queue_.size();
}

}  // namespace trelmon::domains::mb::userexit
