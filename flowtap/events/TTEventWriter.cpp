// The event writer: the batcher's lanes drained by the writer's thread into an
// ordered backlog (memory, or the spool once memory fills), delivered by a thread of
// its own through the exporter; or delivery on the caller's thread.
#include "events/TTEventWriter.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "events/Delivery.h"
#include "events/EvsinkLib.h"
#include "events/ThreadExecutor.h"
#include "platform/paths.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

const char kClassLabel[] = "class trelmon::domains::mb::userexit::TTEventWriter";
const char kRunLabel[] = "TTEventWriter::run";

// The delivery after stop goes on for at most this long.
constexpr std::chrono::seconds kStopFlushDeadline(2);
// run() passes at least this often; while spilling, every kSpillPass, so memory stays
// far from the bound.
constexpr std::chrono::seconds kPass(1);
constexpr std::chrono::milliseconds kSpillPass(20);
// Bytes of spool records that broker threads may encode past the memory bound while
// the writer's thread has not written them yet (about 200,000 typical events).
constexpr size_t kOverflowBytes = 64u << 20;

// The tracking library's functions the writer calls; the others are optional.
constexpr EvsinkLib::Function kRequired[] = {EvsinkLib::Function::CheckVersion, EvsinkLib::Function::Init,
                                             EvsinkLib::Function::Shutdown, EvsinkLib::Function::Track};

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

// Opens the spool the settings name, or logs why there is none usable; null then.
std::unique_ptr<Spool> openSpool(const Settings& config) {
  const std::string dir = spoolDirOf(config);
  if (dir.empty()) return nullptr;
  // Paths in the settings are in the form the user wrote; the disk wants a native one.
  // Directories made below the installation (or the configured directory's parent)
  // are private to the broker's user.
  const std::string base = config.spoolDir.empty() ? platform::native_path(config.installDir) : std::string();
  std::unique_ptr<Spool> spool(new Spool(platform::native_path(dir), config.spoolLimit, base));
  if (!spool->open()) {
    Logger::error("TTEventWriter::TTEventWriter",
                  "Spool %s cannot be used (%s); events that cannot be delivered in time will be dropped",
                  dir.c_str(), spool->error().c_str());
    return nullptr;
  }
  if (spool->unfinishedRuns() > 0) {
    Logger::error("TTEventWriter::TTEventWriter",
                  "The previous run ended without its summary (killed or crashed); %llu bytes spooled",
                  static_cast<unsigned long long>(spool->bytes()));
  }
  if (spool->hasUnread()) {
    Logger::info("TTEventWriter::TTEventWriter", "Spool %s holds %llu bytes of earlier runs; they are sent first",
                 dir.c_str(), static_cast<unsigned long long>(spool->bytes()));
  }
  return spool;
}

unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

TTEventWriter::TTEventWriter() : TTEventWriter(ConfigManager::getInstance().snapshot()) {}

TTEventWriter::TTEventWriter(const Settings& config)
    : batcher_(queueLimitOf(config), kOverflowBytes),
      exporter_(config.ttasAddress()),
      multiThreaded_(config.writerMT == 1) {
  TraceScope trace(kClassLabel, "TTEventWriter");
  // Checked once here: past this point every call into the library finds its function.
  for (EvsinkLib::Function function : kRequired) {
    if (!EvsinkLib::isBound(function)) {
      Logger::error("TTEventWriter::TTEventWriter", "EVSINK lacks %s. Tracking disabled.",
                    EvsinkLib::nameOf(function));
      disabled_ = true;
      break;
    }
  }
  if (!disabled_ && EvsinkLib::WOKA_check_version_(0) != 0) {
    disabled_ = true;
    Logger::error("TTEventWriter::TTEventWriter", "EVSINK version check failed. Tracking disabled.");
  }
  if (!disabled_) exporter_.initTT();
  if (!disabled_ && multiThreaded_) spool_ = openSpool(config);
  batcher_.allowOverflow(spool_ != nullptr);
  backlog_.reset(new Backlog(batcher_, spool_.get()));
  spill_.reset(new Spill(spool_.get(), batcher_, counts_));
}

TTEventWriter::~TTEventWriter() {
  TraceScope trace(kClassLabel, "~TTEventWriter");
  // No other thread is left: the writer's thread was joined before the last
  // reference went. Events still held belong to a thread that never ran, or were
  // pushed by a producer racing with stop().
  Batch older, newer;
  backlog_->takeLeft(older, newer);
  spill_->writeEvents(older, 0, older.size(), false);
  spill_->writeEvents(newer, 0, newer.size(), false);
  Batch batch;
  EventBatcher::Overflows overflows;
  batcher_.takeAll(batch, overflows);
  countHandedOver(batch, overflows);
  spill_->write(batch, overflows);
  if (!disabled_) logSummary();
  if (spool_) spool_->finishRun();
  spill_.reset();
  backlog_.reset();
  spool_.reset();
  exporter_.closeAtEnd();
}

void TTEventWriter::initTT() {
  if (!disabled_) exporter_.initTT();
}
void TTEventWriter::shutdownTT() {
  if (!disabled_) exporter_.shutdownTT();
}

void TTEventWriter::send(const EventPtr& event) {
  TraceScope trace(kClassLabel, "send");
  if (!event) return;
  if (!multiThreaded_) {
    sendNow(event);
    return;
  }
  if (disabled_ || stopRequested_.load(std::memory_order_acquire)) return;
  switch (batcher_.push(event)) {
    case EventBatcher::Push::kTaken:
    case EventBatcher::Push::kOverflowed:
      return;
    case EventBatcher::Push::kTakenHalfFull:
    case EventBatcher::Push::kFirstOverflow:
      wakeRun();  // run() moves the events on before its next pass is due
      return;
    case EventBatcher::Push::kFull:
      dropAtBound();
      return;
  }
}

void TTEventWriter::dropAtBound() {
  counts_.handedOver.fetch_add(1, std::memory_order_relaxed);
  counts_.dropped.fetch_add(1, std::memory_order_relaxed);
  droppedAtBound_.fetch_add(1, std::memory_order_relaxed);
  if (!dropping_.load(std::memory_order_relaxed) && !dropping_.exchange(true)) {
    Logger::error("TTEventWriter::send", "Event queue full (%zu events); new events are dropped", batcher_.limit());
  }
}

// Synchronous mode: the mutex is held across the call into the tracking library on
// purpose. It serialises the deliveries of all broker threads over the one
// connection, which the library does not allow to be used concurrently.
void TTEventWriter::sendNow(const EventPtr& event) {
  std::lock_guard<std::mutex> lock(syncMutex_);
  if (disabled_ || stopRequested_.load()) return;
  counts_.handedOver.fetch_add(1, std::memory_order_relaxed);
  if (!exporter_.connected()) exporter_.initTT();
  switch (exporter_.deliver(*event, "TTEventWriter::send")) {
    case EventExporter::Result::kAccepted:
      counts_.delivered.fetch_add(1, std::memory_order_relaxed);
      break;
    case EventExporter::Result::kRefused:
    case EventExporter::Result::kUndeliverable:
      counts_.drop(1, "TTEventWriter::send", "refused by EVSINK");
      break;
    case EventExporter::Result::kFailed:
      counts_.dropped.fetch_add(1, std::memory_order_relaxed);  // the failure is logged
      break;
  }
}

void TTEventWriter::wakeRun() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    wakeRequested_ = true;
  }
  wake_.notify_one();
}

void TTEventWriter::stop() {
  TraceScope trace(kClassLabel, "stop");
  if (!multiThreaded_) {
    // A synchronous delivery under way ends first; none starts afterwards.
    std::lock_guard<std::mutex> lock(syncMutex_);
    stopRequested_.store(true, std::memory_order_release);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    stopRequested_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
}

void TTEventWriter::run() {
  TraceScope trace(kClassLabel, "run");
  if (disabled_ || !multiThreaded_) return;
  ThreadExecutor delivery;
  delivery.execute(boost::shared_ptr<Runnable>(new Delivery(exporter_, spool_.get(), *backlog_, counts_)));
  Batch batch;
  EventBatcher::Overflows overflows;
  while (!stopRequested_.load(std::memory_order_acquire)) {
    pass(batch, overflows);
    if (dropping_.load() && batcher_.held() < batcher_.limit()) reportDropEpisodeEnd();
    waitForNextPass();
  }
  // The last events go behind the others; the delivery then has its deadline.
  pass(batch, overflows);
  backlog_->stop(kStopFlushDeadline);
  delivery.join();
  spoolWhatIsLeft();
  reportDropEpisodeEnd();
}

void TTEventWriter::reportDropEpisodeEnd() {
  if (dropping_.exchange(false)) {
    Logger::error(kRunLabel, "Event queue has room again; %llu events were dropped", ull(droppedAtBound_.exchange(0)));
  }
}

void TTEventWriter::waitForNextPass() {
  const auto interval = backlog_->spilling() ? std::chrono::duration_cast<std::chrono::milliseconds>(kSpillPass)
                                             : std::chrono::duration_cast<std::chrono::milliseconds>(kPass);
  std::unique_lock<std::mutex> lock(wakeMutex_);
  wake_.wait_for(lock, interval, [&] { return wakeRequested_ || stopRequested_.load(); });
  wakeRequested_ = false;
}

void TTEventWriter::countHandedOver(const Batch& batch, const EventBatcher::Overflows& overflows) {
  size_t taken = batch.size();
  for (const EventBatcher::Overflow& overflow : overflows) taken += overflow.events;
  counts_.handedOver.fetch_add(taken, std::memory_order_relaxed);
}

void TTEventWriter::pass(Batch& batch, EventBatcher::Overflows& overflows) {
  batch.clear();
  overflows.clear();
  batcher_.takeAll(batch, overflows);
  countHandedOver(batch, overflows);
  if (backlog_->route(batch, overflows)) {
    spill_->write(batch, overflows);
    backlog_->spilled();
  }
}

void TTEventWriter::spoolWhatIsLeft() {
  // What the delivery took and did not send is older than anything spooled by now:
  // it goes ahead of this run's spooled events.
  Batch older, newer;
  backlog_->takeLeft(older, newer);
  if (!spool_) {
    older.insert(older.end(), std::make_move_iterator(newer.begin()), std::make_move_iterator(newer.end()));
    newer.clear();
  }
  spill_->writeEvents(older, 0, older.size(), true);
  spill_->writeEvents(newer, 0, newer.size(), false);
}

void TTEventWriter::setSpillHook(std::function<void()> hook) { spill_->setHook(std::move(hook)); }

void TTEventWriter::logSummary() {
  const uint64_t dropped = counts_.dropped.load();
  const uint64_t damaged = spool_ ? spool_->damaged() : 0;
  // The line a user needs after every run: written whatever the level, and as an
  // error when events were lost.
  auto log = dropped > 0 || damaged > 0 ? &Logger::error : &Logger::report;
  log("TTEventWriter::~TTEventWriter",
      "Events: %llu handed over, %llu delivered to EVSINK, %llu kept in the spool, %llu dropped; "
      "%llu events of earlier runs sent from the spool, %llu damaged spool records skipped",
      ull(counts_.handedOver.load()), ull(counts_.delivered.load()), ull(counts_.kept()), ull(dropped),
      ull(counts_.resent.load()), ull(damaged));
}

uint64_t TTEventWriter::droppedEvents() const { return counts_.dropped.load(); }
size_t TTEventWriter::queuedEvents() const { return batcher_.held(); }
uint64_t TTEventWriter::spooledEvents() const { return counts_.spooled.load(); }

}  // namespace trelmon::domains::mb::userexit
