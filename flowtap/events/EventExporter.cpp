// The connection to the tracking library: opening, closing, delivering, refusals.
#include "events/EventExporter.h"

#include <cstring>

#include "events/EvsinkLib.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

const char kClassLabel[] = "class trelmon::domains::mb::userexit::TTEventWriter";

constexpr int32_t kConnectTimeout = 5000;
constexpr int32_t kConnectRetries = 0;
constexpr int32_t kConnectRetryInterval = 5000;
constexpr uint16_t kLibraryQueueSize = 1000;
// After this many refusals in a row the connection is opened afresh.
constexpr int kMaxRefusals = 3;

}  // namespace

EventExporter::EventExporter(const std::string& ttasAddress) : ttasAddress_(ttasAddress) {
  std::memset(&settings_, 0, sizeof settings_);
}

void EventExporter::initTT() {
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

void EventExporter::shutdownTT() {
  TraceScope trace(kClassLabel, "shutdownTT");
  initialized_ = false;
  const int32_t rc = EvsinkLib::WOKA_shutdown(&settings_);
  if (rc != 0 && rc != WOKA_SHUTDOWN_SPOOLED) {
    Logger::warn("TTEventWriter::shutdownTT", "TT Shutdown failed");
  } else {
    Logger::info("TTEventWriter::shutdownTT", "TT shutdown successful");
  }
  reportLibrarySpool("TTEventWriter::shutdownTT", rc);
}

// Events the tracking library could not deliver before it closed are kept in its
// own spool (nothing is lost) or, when that failed, lost: the loss is an error.
void EventExporter::reportLibrarySpool(const char* label, int32_t rc) {
  if (rc == WOKA_SHUTDOWN_SPOOLED) {
    Logger::info(label, "EVSINK kept its unacknowledged events in its spool for the next start");
  } else if (rc == WOKA_SHUTDOWN_LOST) {
    if (EvsinkLib::isBound(EvsinkLib::Function::Counts)) {
      TrackingCounts counts{};
      EvsinkLib::WOKA_counts(&counts);
      Logger::error(label,
                    "EVSINK lost unacknowledged events at shutdown (its spool is full or cannot be written); "
                    "%llu events lost by EVSINK in this process",
                    static_cast<unsigned long long>(counts.dropped));
    } else {
      Logger::error(label, "EVSINK lost unacknowledged events at shutdown (its spool is full or cannot be written)");
    }
  }
}

void EventExporter::closeAtEnd() {
  // Called from the writer's destructor, which must not throw: a library unloaded
  // before the writer went (only a test's order does that) is logged instead.
  if (initialized_ && !EvsinkLib::isBound(EvsinkLib::Function::Shutdown)) {
    Logger::error("TTEventWriter::~TTEventWriter", "%s", EvsinkLib::nameOf(EvsinkLib::Function::Shutdown));
    initialized_ = false;
    return;
  }
  const int32_t rc = initialized_ ? EvsinkLib::WOKA_shutdown(&settings_) : 0;
  if (rc != 0 && rc != WOKA_SHUTDOWN_SPOOLED) {
    Logger::warn("TTEventWriter::~TTEventWriter", "EVSINK shutdown failed");
  } else {
    Logger::info("TTEventWriter::~TTEventWriter", "EVSINK shutdown successful");
  }
  reportLibrarySpool("TTEventWriter::~TTEventWriter", rc);
  initialized_ = false;
}

template <typename Send>
EventExporter::Result EventExporter::attempt(Send send, const char* label) {
  bool accepted = false;
  try {
    accepted = send();
  } catch (...) {
    Logger::error(label, std::strcmp(label, "TTEventWriter::send") == 0
                             ? "Unexpected error occurred while sending event."
                             : "Unexpected exception occured in TTEvent::send");
    refusals_ = 0;
    fresh_ = false;
    shutdownTT();
    return Result::kFailed;
  }
  if (accepted) {
    refusals_ = 0;
    fresh_ = false;
    return Result::kAccepted;
  }
  // The library did not take the event: its own queue is full while the server is
  // away, or the event can never go. A few refusals in a row open the connection
  // afresh; an event that a fresh connection refuses as well is given up.
  if (fresh_) {
    fresh_ = false;
    refusals_ = 0;
    return Result::kUndeliverable;
  }
  if (++refusals_ >= kMaxRefusals) {
    refusals_ = 0;
    initTT();
    fresh_ = initialized_;
  }
  return Result::kRefused;
}

EventExporter::Result EventExporter::deliver(const TTEvent& event, const char* label) {
  return attempt([&] { return event.send(&settings_); }, label);
}

EventExporter::Result EventExporter::deliver(const EventRecord& record, const char* label) {
  return attempt(
      [&] {
        const int32_t rc = EvsinkLib::WOKA_track(&settings_, &record);
        if (rc != 0) Logger::warn("", "EVSINK failed to send event [rc=%d]", static_cast<int>(rc));
        return rc == 0;
      },
      label);
}

bool EventExporter::canResend() { return EvsinkLib::isBound(EvsinkLib::Function::Resend); }

EventExporter::Result EventExporter::resend(const uint8_t* session, uint64_t firstSeq, const EventRecord* records,
                                            uint32_t count, uint64_t* stored, bool* gap, const char* label) {
  *stored = 0;
  *gap = false;
  int32_t rc = 0;
  try {
    rc = EvsinkLib::WOKA_resend(&settings_, session, firstSeq, records, count, stored);
  } catch (...) {
    Logger::error(label, "Unexpected exception occured in TTEvent::send");
    return Result::kFailed;
  }
  if (rc == 0) return Result::kAccepted;
  if (rc == WOKA_RESEND_GAP) {
    *gap = true;
    return Result::kAccepted;
  }
  Logger::warn("", "EVSINK failed to resend spooled events [rc=%d]", static_cast<int>(rc));
  // A record that does not fit a frame never goes under an identity either.
  return rc == WOKA_RESEND_TOO_LARGE ? Result::kUndeliverable : Result::kRefused;
}

}  // namespace trelmon::domains::mb::userexit
