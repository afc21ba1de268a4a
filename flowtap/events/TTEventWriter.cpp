// The event writer: the batcher's lanes drained by the writer's thread into an
// ordered backlog (memory, or the spool once memory fills), delivered by a thread of
// its own through the exporter; or delivery on the caller's thread.
#include "events/TTEventWriter.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>

#include "binding/Exception.h"
#include "binding/ScopedLock.h"
#include "binding/ThreadLibrary.h"
#include "events/EvsinkLib.h"
#include "events/Spool.h"
#include "events/SpoolRecord.h"
#include "events/ThreadExecutor.h"
#include "platform/paths.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

const char kClassLabel[] = "class trelmon::domains::mb::userexit::TTEventWriter";
const char kRunLabel[] = "TTEventWriter::run";

// The delivery after stop goes on for at most this long.
constexpr std::chrono::seconds kStopFlushDeadline(2);
// Events the delivery thread takes from memory at a time: what it holds where the
// writer's thread cannot move it to the spool.
constexpr size_t kInFlight = 256;
// Bytes written to or read from the spool at a time.
constexpr size_t kSpoolBlock = 1 << 20;
// While spilling, run() passes this often, so memory stays far from the bound.
constexpr std::chrono::milliseconds kSpillPass(20);
// Bytes of spool records that broker threads may encode past the memory bound while
// the writer's thread has not written them yet (about 200,000 typical events).
constexpr size_t kOverflowBytes = 64u << 20;

// "eventwriter.queuelimit"; a limit of 0 would drop every event, so the default
// holds instead.
size_t queueLimitOf(const Settings& settings) {
  return settings.queueLimit != 0 ? settings.queueLimit : Settings().queueLimit;
}

// The spool directory: "eventwriter.spooldir", else spool/flowtap under the
// installation; none without either, or with a limit of 0.
std::string spoolDirOf(const Settings& settings) {
  if (settings.spoolLimit == 0) return std::string();
  if (!settings.spoolDir.empty()) return settings.spoolDir;
  if (settings.installDir.empty()) return std::string();
  return settings.installDir + "/spool/flowtap";
}

// The next whole second of the clock the thread library waits by.
struct timespec nextWholeSecond() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct timespec deadline;
  deadline.tv_sec = now.tv_sec + 1;
  deadline.tv_nsec = 0;
  return deadline;
}

unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

// Runs the writer's delivery loop on a ThreadExecutor of its own.
class TTEventWriter::DeliveryThread : public Runnable {
 public:
  explicit DeliveryThread(TTEventWriter& writer) : writer_(writer) {}
  void run() override { writer_.deliverAll(); }
  void stop() override {}  // the writer ends the loop (deliveryStop_)

 private:
  TTEventWriter& writer_;
};

TTEventWriter::TTEventWriter() : TTEventWriter(ConfigManager::getInstance().snapshot()) {}

TTEventWriter::TTEventWriter(const Settings& config)
    : batcher_(queueLimitOf(config), kOverflowBytes),
      exporter_(config.ttasAddress()),
      condition_(),
      multiThreaded_(config.writerMT == 1) {
  TraceScope trace(kClassLabel, "TTEventWriter");
  try {
    ThreadLibrary::pthread_mutex_init(&mutex_, nullptr);
    ThreadLibrary::pthread_cond_init(&condition_, nullptr);
    if (EvsinkLib::WOKA_check_version_(0) != 0) {
      disabled_ = true;
      Logger::error("TTEventWriter::TTEventWriter", "EVSINK version check failed. Tracking disabled.");
    } else {
      exporter_.initTT();
    }
  } catch (const SymbolNotFoundException& e) {
    Logger::error("TTEventWriter::TTEventWriter", "%s", e.getMessage());
    disabled_ = true;
  }
  const std::string dir = spoolDirOf(config);
  if (disabled_ || !multiThreaded_ || dir.empty()) return;
  // Paths in the settings are in the form the user wrote; the disk wants a native one.
  // Directories made below the installation (or the configured directory's parent)
  // are private to the broker's user.
  const std::string base = config.spoolDir.empty() ? platform::native_path(config.installDir) : std::string();
  spool_.reset(new Spool(platform::native_path(dir), config.spoolLimit, base));
  if (!spool_->open()) {
    Logger::error("TTEventWriter::TTEventWriter",
                  "Spool %s cannot be used (%s); events that cannot be delivered in time will be dropped",
                  dir.c_str(), spool_->error().c_str());
    spool_.reset();
    return;
  }
  batcher_.allowOverflow(true);
  if (spool_->unfinishedRuns() > 0) {
    Logger::error("TTEventWriter::TTEventWriter",
                  "The previous run ended without its summary (killed or crashed); %llu bytes spooled",
                  ull(spool_->bytes()));
  }
  if (spool_->hasUnread()) {
    Logger::info("TTEventWriter::TTEventWriter", "Spool %s holds %llu bytes of earlier runs; they are sent first",
                 dir.c_str(), ull(spool_->bytes()));
  }
}

TTEventWriter::~TTEventWriter() {
  TraceScope trace(kClassLabel, "~TTEventWriter");
  // No other thread is left: the writer's thread was joined before the last
  // reference went. Events still held belong to a thread that never ran, or were
  // pushed by a producer racing with stop().
  Batch left(std::make_move_iterator(memory_.begin()), std::make_move_iterator(memory_.end()));
  memory_.clear();
  spoolOrDrop(left, 0, left.size(), false);
  left.clear();
  EventBatcher::Overflows overflows;
  takeFromLanes(left, overflows);
  spill(left, overflows);
  if (!disabled_) logSummary();
  if (spool_) spool_->finishRun();
  spool_.reset();
  try {
    ThreadLibrary::pthread_mutex_destroy(&mutex_);
    ThreadLibrary::pthread_cond_destroy(&condition_);
  } catch (const SymbolNotFoundException& e) {
    Logger::error("TTEventWriter::~TTEventWriter", "%s", e.getMessage());
  }
  exporter_.closeAtEnd();
}

void TTEventWriter::initTT() { exporter_.initTT(); }
void TTEventWriter::shutdownTT() { exporter_.shutdownTT(); }

void TTEventWriter::send(const EventPtr& event) {
  TraceScope trace(kClassLabel, "send");
  if (!event) return;
  if (multiThreaded_) {
    if (disabled_ || stopRequested_.load(std::memory_order_acquire)) return;
    switch (batcher_.push(event)) {
      case EventBatcher::Push::kTaken:
        return;
      case EventBatcher::Push::kOverflowed:
        return;
      case EventBatcher::Push::kTakenHalfFull:
      case EventBatcher::Push::kFirstOverflow:
        wakeRun();  // run() moves the events on before its next whole second
        return;
      case EventBatcher::Push::kFull:
        break;
    }
    handedOver_.fetch_add(1, std::memory_order_relaxed);
    droppedAtBound_.fetch_add(1, std::memory_order_relaxed);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    if (!dropping_.load(std::memory_order_relaxed) && !dropping_.exchange(true)) {
      Logger::error("TTEventWriter::send", "Event queue full (%zu events); new events are dropped",
                    batcher_.limit());
    }
    return;
  }

  // Synchronous mode: the mutex is held across the call into the tracking library on
  // purpose. It serialises the deliveries of all broker threads over the one
  // connection, which the library does not allow to be used concurrently.
  ScopedLock lock(&mutex_);
  if (disabled_ || stopRequested_.load()) return;
  handedOver_.fetch_add(1, std::memory_order_relaxed);
  try {
    if (!exporter_.connected()) exporter_.initTT();
  } catch (const SymbolNotFoundException& e) {
    Logger::error("TTEventWriter::send", "%s", e.getMessage());
  }
  switch (exporter_.deliver(*event, "TTEventWriter::send")) {
    case EventExporter::Result::kAccepted:
      delivered_.fetch_add(1, std::memory_order_relaxed);
      break;
    case EventExporter::Result::kRefused:
    case EventExporter::Result::kUndeliverable:
      drop(1, "TTEventWriter::send", "refused by EVSINK");
      break;
    case EventExporter::Result::kFailed:
      dropped_.fetch_add(1, std::memory_order_relaxed);  // the failure is logged
      break;
  }
}

void TTEventWriter::wakeRun() {
  try {
    ScopedLock lock(&mutex_);
    wakeRequested_ = true;
    ThreadLibrary::pthread_cond_signal(&condition_);
  } catch (const SymbolNotFoundException&) {
    // Without the thread library the writer's thread does not run either.
  }
}

void TTEventWriter::run() {
  TraceScope trace(kClassLabel, "run");
  if (disabled_ || !multiThreaded_) return;
  ThreadExecutor delivery;
  try {
    delivery.execute(boost::shared_ptr<Runnable>(new DeliveryThread(*this)));
  } catch (const SymbolNotFoundException& e) {
    Logger::error(kRunLabel, "%s", e.getMessage());
  }
  Batch batch;
  EventBatcher::Overflows overflows;
  while (!stopRequested_.load(std::memory_order_acquire)) {
    takeFromLanes(batch, overflows);
    route(batch, overflows);
    if (dropping_.load() && batcher_.held() < batcher_.limit() && dropping_.exchange(false)) {
      Logger::error(kRunLabel, "Event queue has room again; %llu events were dropped",
                    ull(droppedAtBound_.exchange(0)));
    }
    waitForNextPass();
  }
  // The last events go behind the others; the delivery then has its deadline.
  takeFromLanes(batch, overflows);
  route(batch, overflows);
  {
    std::lock_guard<std::mutex> lock(backlogMutex_);
    deliveryStop_ = true;
    deliveryDeadline_ = std::chrono::steady_clock::now() + kStopFlushDeadline;
    deliveryStopping_.store(true, std::memory_order_release);
  }
  backlogChanged_.notify_all();
  try {
    delivery.join();
  } catch (const SymbolNotFoundException& e) {
    Logger::error(kRunLabel, "%s", e.getMessage());
  }
  // What the delivery took and did not send is older than anything spooled by now:
  // it goes ahead of this run's spooled events.
  Batch older;
  older.swap(inFlight_);
  Batch newer(std::make_move_iterator(memory_.begin()), std::make_move_iterator(memory_.end()));
  memory_.clear();
  if (!spool_) {
    older.insert(older.end(), std::make_move_iterator(newer.begin()), std::make_move_iterator(newer.end()));
    newer.clear();
  }
  spoolOrDrop(older, 0, older.size(), true);
  spoolOrDrop(newer, 0, newer.size(), false);
  if (dropping_.exchange(false)) {
    Logger::error(kRunLabel, "Event queue has room again; %llu events were dropped",
                  ull(droppedAtBound_.exchange(0)));
  }
}

void TTEventWriter::waitForNextPass() {
  bool spilling;
  {
    std::lock_guard<std::mutex> lock(backlogMutex_);
    spilling = spilling_;
  }
  ScopedLock lock(&mutex_);
  if (stopRequested_.load() || wakeRequested_) {
    wakeRequested_ = false;
    return;
  }
  struct timespec deadline = nextWholeSecond();
  if (spilling) {
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += std::chrono::nanoseconds(kSpillPass).count();
    deadline.tv_sec += deadline.tv_nsec / 1000000000;
    deadline.tv_nsec %= 1000000000;
  }
  try {
    ThreadLibrary::pthread_cond_timedwait(&condition_, &mutex_, &deadline);
  } catch (const SymbolNotFoundException& e) {
    Logger::error(kRunLabel, "%s", e.getMessage());
  }
  wakeRequested_ = false;
}

void TTEventWriter::takeFromLanes(Batch& batch, EventBatcher::Overflows& overflows) {
  batch.clear();
  overflows.clear();
  batcher_.takeAll(batch, overflows);
  size_t taken = batch.size();
  for (const EventBatcher::Overflow& overflow : overflows) taken += overflow.events;
  handedOver_.fetch_add(taken, std::memory_order_relaxed);
}

void TTEventWriter::route(Batch& batch, EventBatcher::Overflows& overflows) {
  if (batch.empty() && overflows.empty()) return;
  {
    std::lock_guard<std::mutex> lock(backlogMutex_);
    // Half the bound in memory: the delivery does not keep up. From here on events
    // go to the spool, behind what memory held, until the delivery has read it all.
    // Overflow records can only go to the spool, and they are newer than memory.
    const bool pressed = batcher_.held() >= batcher_.halfMark() || !overflows.empty();
    if (!spilling_ && spool_ && pressed) {
      spilling_ = true;
      const size_t before = memory_.size();
      batch.insert(batch.begin(), std::make_move_iterator(memory_.begin()), std::make_move_iterator(memory_.end()));
      memory_.clear();
      for (EventBatcher::Overflow& overflow : overflows) overflow.after += before;
    }
    if (!spilling_) {
      memory_.insert(memory_.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      batch.clear();
    } else {
      spoolWriting_ = true;
    }
    ++backlogVersion_;
  }
  if (!batch.empty() || !overflows.empty()) {
    spill(batch, overflows);
    std::lock_guard<std::mutex> lock(backlogMutex_);
    spoolWriting_ = false;
    ++backlogVersion_;
  }
  backlogChanged_.notify_all();
}

void TTEventWriter::spill(Batch& batch, EventBatcher::Overflows& overflows) {
  size_t from = 0;
  for (EventBatcher::Overflow& overflow : overflows) {
    spoolOrDrop(batch, from, overflow.after, false);
    from = overflow.after;
    spoolBytes(overflow);
  }
  spoolOrDrop(batch, from, batch.size(), false);
  batch.clear();
  overflows.clear();
}

void TTEventWriter::spoolBytes(EventBatcher::Overflow& overflow) {
  const bool written = spool_ && writeToSpool(overflow.bytes, overflow.events, false);
  batcher_.releaseOverflow(overflow.bytes.size());
  if (!written) {
    drop(overflow.events, kRunLabel, spool_ ? "the spool could not take them" : "there is no spool");
  }
  std::string().swap(overflow.bytes);
}

bool TTEventWriter::writeToSpool(const std::string& block, size_t events, bool front) {
  if (spillHook_) spillHook_();
  if (spool_->append(block, front)) {
    spooled_.fetch_add(events, std::memory_order_relaxed);
    batcher_.allowOverflow(true);
    if (spoolFullLogged_) {
      spoolFullLogged_ = false;
      Logger::error(kRunLabel, "Spool has room again");
    }
    return true;
  }
  // Events at the bound are dropped by the broker threads until the spool has room.
  batcher_.allowOverflow(false);
  if (!spoolFullLogged_) {
    spoolFullLogged_ = true;
    Logger::error(kRunLabel, "Spool full or not writable (%s); events are dropped", spool_->error().c_str());
  }
  return false;
}

void TTEventWriter::setSpillHook(std::function<void()> hook) { spillHook_ = std::move(hook); }

void TTEventWriter::spoolOrDrop(Batch& events, size_t from, size_t to, bool front) {
  if (from >= to) return;
  const size_t count = to - from;
  if (!spool_) {
    // Only at stop: without a spool, events stay in memory until then.
    dropped_.fetch_add(count, std::memory_order_relaxed);
    Logger::error(kRunLabel, "%zu queued events dropped at stop", count);
    batcher_.release(count);
    return;
  }
  std::string block;
  block.reserve(kSpoolBlock + 4096);
  size_t inBlock = 0;
  uint64_t lost = 0;
  auto flush = [&] {
    if (inBlock == 0) return;
    if (!writeToSpool(block, inBlock, front)) lost += inBlock;
    block.clear();
    inBlock = 0;
  };
  EventRecord record;
  for (size_t i = from; i < to; ++i) {
    if (!events[i]) continue;
    events[i]->fillRecord(&record);
    if (appendSpoolRecord(record, block)) {
      ++inBlock;
    } else {
      ++lost;
    }
    events[i].reset();  // freed while its memory is still in the cache
    if (block.size() >= kSpoolBlock) flush();
  }
  flush();
  batcher_.release(count);
  if (lost > 0) drop(lost, kRunLabel, "the spool could not take them");
}

void TTEventWriter::drop(size_t count, const char* label, const char* why) {
  dropped_.fetch_add(count, std::memory_order_relaxed);
  Logger::error(label, "%zu events dropped: %s", count, why);
}

void TTEventWriter::deliverAll() {
  for (;;) {
    if (!exporter_.connected()) {
      try {
        exporter_.initTT();
      } catch (const SymbolNotFoundException& e) {
        Logger::error(kRunLabel, "%s", e.getMessage());
      }
      if (!exporter_.connected()) {
        if (deliveryMayEnd()) return;
        waitForWork(true);
        continue;
      }
    }
    const bool progressed = deliverFromSpool() || deliverFromMemory();
    if (deliveryMayEnd()) return;
    if (!progressed) waitForWork(false);
  }
}

bool TTEventWriter::deliverFromSpool() {
  if (!inFlight_.empty() || !spool_) return false;
  Spool::Chunk chunk;
  if (!spool_->read(chunk, kSpoolBlock)) return false;
  if (chunk.identified && EventExporter::canResend() && resendChunk(chunk)) return true;
  SpooledEvent event;
  size_t done = 0;
  bool refused = false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.bytes.data());
  for (const auto& payload : chunk.payloads) {
    if (deliveryMayEnd()) break;
    if (!event.decode(bytes + payload.first, payload.second)) {
      ++done;
      drop(1, kRunLabel, "a spool record could not be read back");
      continue;
    }
    const EventExporter::Result result = exporter_.deliver(event.record(), kRunLabel);
    if (result == EventExporter::Result::kRefused) {
      refused = true;
      break;
    }
    ++done;
    if (result == EventExporter::Result::kAccepted) {
      (chunk.fromEarlierRun ? resent_ : unspooled_).fetch_add(1, std::memory_order_relaxed);
      if (!chunk.fromEarlierRun) delivered_.fetch_add(1, std::memory_order_relaxed);
    } else if (result == EventExporter::Result::kUndeliverable) {
      drop(1, kRunLabel, "refused by EVSINK on a new connection");
    } else {
      dropped_.fetch_add(1, std::memory_order_relaxed);  // the failure is logged
      if (!chunk.fromEarlierRun) unspooled_.fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  spool_->consume(done);
  if (refused) waitForWork(true);
  return true;
}

bool TTEventWriter::resendChunk(const Spool::Chunk& chunk) {
  const size_t count = chunk.payloads.size();
  if (resendEvents_.size() < count) resendEvents_.resize(count);
  resendRecords_.clear();
  const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.bytes.data());
  for (size_t i = 0; i < count; ++i) {
    // The spool checked that each payload decodes; one that does not now goes the
    // way of events without an identity, which drops it at ERROR.
    if (!resendEvents_[i].decode(bytes + chunk.payloads[i].first, chunk.payloads[i].second)) return false;
    resendRecords_.push_back(resendEvents_[i].record());
  }
  uint64_t stored = 0;
  bool gap = false;
  const EventExporter::Result result =
      exporter_.resend(chunk.session.data(), chunk.firstSeq, resendRecords_.data(), static_cast<uint32_t>(count),
                       &stored, &gap, kRunLabel);
  if (result == EventExporter::Result::kUndeliverable) return false;  // a record too large: one by one
  if (gap) {
    // The server lacks records that an earlier delivery took as done (a store that
    // lost them): they go again, from the first it lacks.
    Logger::warn(kRunLabel, "The tracking server lacks spooled events up to %llu of a spool segment; "
                 "they are sent again", ull(chunk.firstSeq - 1));
    spool_->rewind(stored + 1);
    return true;
  }
  // What the server stored, from the first record on, is done, also after a failure.
  const uint64_t last = chunk.firstSeq + count - 1;
  const size_t done = stored >= chunk.firstSeq ? static_cast<size_t>(std::min(stored, last) - chunk.firstSeq + 1) : 0;
  (chunk.fromEarlierRun ? resent_ : unspooled_).fetch_add(done, std::memory_order_relaxed);
  if (!chunk.fromEarlierRun) delivered_.fetch_add(done, std::memory_order_relaxed);
  spool_->consume(done);
  if (result != EventExporter::Result::kAccepted) waitForWork(true);
  return true;
}

bool TTEventWriter::deliverFromMemory() {
  if (inFlight_.empty()) {
    std::lock_guard<std::mutex> lock(backlogMutex_);
    if (memory_.empty()) {
      // Everything spooled has been read: events may stay in memory again.
      if (spilling_ && !spoolWriting_ && !(spool_ && spool_->hasUnread())) spilling_ = false;
      return false;
    }
    const size_t take = std::min(kInFlight, memory_.size());
    inFlight_.assign(std::make_move_iterator(memory_.begin()),
                     std::make_move_iterator(memory_.begin() + static_cast<std::ptrdiff_t>(take)));
    memory_.erase(memory_.begin(), memory_.begin() + static_cast<std::ptrdiff_t>(take));
  }
  size_t done = 0;
  bool refused = false;
  for (; done < inFlight_.size(); ++done) {
    if (deliveryMayEnd()) break;
    const EventPtr& event = inFlight_[done];
    if (!event) {
      Logger::warn(kRunLabel, "Null event object detected");
      batcher_.release(1);
      continue;
    }
    const EventExporter::Result result = exporter_.deliver(*event, kRunLabel);
    if (result == EventExporter::Result::kRefused) {
      refused = true;
      break;
    }
    batcher_.release(1);
    if (result == EventExporter::Result::kAccepted) {
      delivered_.fetch_add(1, std::memory_order_relaxed);
      inFlight_[done].reset();  // freed while its memory is still in the cache
    } else if (result == EventExporter::Result::kUndeliverable) {
      drop(1, kRunLabel, "refused by EVSINK on a new connection");
    } else {
      dropped_.fetch_add(1, std::memory_order_relaxed);  // the failure is logged
      ++done;
      break;
    }
  }
  inFlight_.erase(inFlight_.begin(), inFlight_.begin() + static_cast<std::ptrdiff_t>(done));
  if (refused) waitForWork(true);
  return true;
}

bool TTEventWriter::deliveryMayEnd() {
  // Asked before every event: while no stop is asked, an atomic read answers.
  if (!deliveryStopping_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(backlogMutex_);
  if (!deliveryStop_) return false;
  if (std::chrono::steady_clock::now() >= deliveryDeadline_) return true;
  return memory_.empty() && inFlight_.empty() && !spoolWriting_ && !(spool_ && spool_->hasUnread());
}

void TTEventWriter::waitForWork(bool pause) {
  std::unique_lock<std::mutex> lock(backlogMutex_);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  if (deliveryStop_) {
    // Stopping: a pause still ends at the deadline; nothing else is worth a wait.
    if (pause) backlogChanged_.wait_until(lock, std::min(until, deliveryDeadline_));
    return;
  }
  const uint64_t seen = backlogVersion_;
  backlogChanged_.wait_until(lock, until,
                             [&] { return deliveryStop_ || (!pause && backlogVersion_ != seen); });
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

void TTEventWriter::logSummary() {
  const uint64_t dropped = dropped_.load();
  const uint64_t kept = spooled_.load() - std::min(spooled_.load(), unspooled_.load());
  const uint64_t damaged = spool_ ? spool_->damaged() : 0;
  // The line a user needs after every run: written whatever the level, and as an
  // error when events were lost.
  auto log = dropped > 0 || damaged > 0 ? &Logger::error : &Logger::report;
  log("TTEventWriter::~TTEventWriter",
      "Events: %llu handed over, %llu delivered to EVSINK, %llu kept in the spool, %llu dropped; "
      "%llu events of earlier runs sent from the spool, %llu damaged spool records skipped",
      ull(handedOver_.load()), ull(delivered_.load()), ull(kept), ull(dropped), ull(resent_.load()),
      ull(damaged));
}

uint64_t TTEventWriter::droppedEvents() const { return dropped_.load(); }
size_t TTEventWriter::queuedEvents() const { return batcher_.held(); }
uint64_t TTEventWriter::spooledEvents() const { return spooled_.load(); }

}  // namespace trelmon::domains::mb::userexit
