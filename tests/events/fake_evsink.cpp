// The recording stand-in for the tracking library (see fake_evsink.h).
#include "fake_evsink.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tracking/tracking_api.h"

using trelmon::testing::FakeEvsink;
using trelmon::testing::TrackedEvent;

namespace {

// One instance per loaded copy of the library; fake_evsink_state hands out its address, so the
// test and the calls below share this state.
FakeEvsink& state() {
  static FakeEvsink instance;
  return instance;
}

// A null pointer becomes an empty string.
std::string text(const char* pointer) { return pointer != nullptr ? std::string(pointer) : std::string(); }

// The record's pointers are only borrowed for the call, so everything is copied into owning
// strings. Link ids are copied as whole NUL-terminated text whatever their length fields say, so
// tests can compare the two.
[[maybe_unused]] TrackedEvent copyOf(const EventRecord* record) {
  TrackedEvent event;
  event.type = record->type;
  event.seconds = record->timestamp_seconds;
  event.fraction = record->timestamp_fraction;
  event.blocked = record->blocked;
  event.hasTransactionId = record->transaction_id != nullptr;
  // The id is taken by its length, not up to a NUL, so it may hold any bytes.
  if (event.hasTransactionId) event.transactionId.assign(record->transaction_id, record->transaction_id_length);
  event.horizontalCallerType = record->horizontal_caller_type;
  event.verticalCallerType = record->vertical_caller_type;
  event.horizontalLinkId = text(record->horizontal_link_id);
  event.horizontalLinkIdLength = record->horizontal_link_id_length;
  event.verticalLinkId = text(record->vertical_link_id);
  event.verticalLinkIdLength = record->vertical_link_id_length;
  for (const ValueNode* node = record->transaction_data; node != nullptr; node = node->next) {
    event.transactionData.emplace_back(node->name,
                                       std::string(reinterpret_cast<const char*>(node->value), node->length));
  }
  // Only whether a context list was set is kept, not its contents.
  event.anyContext = record->horizontal_context != nullptr || record->vertical_context != nullptr;
  return event;
}

}  // namespace

extern "C" {

// Exported so the fixture can look it up with find_symbol and script or read this state.
WOKA_API FakeEvsink* fake_evsink_state() { return &state(); }

WOKA_API int32_t WOKA_check_version_(int32_t) {
  FakeEvsink& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.push_back("check");
  s.changed.notify_all();
  return s.versionResult;
}

WOKA_API int32_t WOKA_init(ConnectionSettings* settings) {
  FakeEvsink& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  int32_t rc = 0;
  // A missing server answers 2 before any scripted failure is used up. With initFailures 2, the
  // next calls answer 1, 1, then 0.
  if (settings == nullptr || settings->server == nullptr) {
    rc = 2;
  } else if (s.initFailures > 0) {
    --s.initFailures;
    rc = 1;
  }
  s.calls.push_back(rc == 0 ? "init" : "init-failed");
  s.changed.notify_all();
  return rc;
}

WOKA_API int32_t WOKA_shutdown(ConnectionSettings*) {
  FakeEvsink& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.push_back("shutdown");
  s.changed.notify_all();
  return s.shutdownResult;
}

WOKA_API void WOKA_counts(TrackingCounts* counts) {
  FakeEvsink& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  *counts = TrackingCounts{};
  counts->dropped = s.droppedCount;
}

#ifndef FAKE_EVSINK_WITHOUT_TRACK
// Throws to stand for a crash inside a real tracking library, which the writer must
// survive; only this test double ever lets an exception out of a WOKA_ call.
WOKA_API int32_t WOKA_track(ConnectionSettings*, const EventRecord* record) {
  FakeEvsink& s = state();
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // inTrack is raised under the lock, the sleep runs outside it, and the count is lowered
    // afterwards. A second caller arriving in between sees inTrack above 1.
    if (++s.inTrack > 1) s.overlapped = true;
    delay = s.trackDelay;
  }
  // Outside the lock, so that overlapping callers would really run side by side.
  if (delay.count() > 0) {
    std::this_thread::sleep_for(delay);
  } else {
    // Even with no delay, yielding keeps the window open long enough for overlapping calls to
    // show.
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  --s.inTrack;
  // Every call is numbered, refused and throwing ones too. inTrack is lowered before the throw, so
  // the count stays balanced.
  ++s.trackCalls;
  if (s.trackCalls == s.throwAtTrack) {
    s.calls.push_back("throw");
    s.changed.notify_all();
    throw std::runtime_error("tracking library failed");
  }
  if (s.refuseTracks.count(s.trackCalls) != 0) {
    s.calls.push_back("refuse");
    s.changed.notify_all();
    return 5;
  }
  TrackedEvent event = copyOf(record);
  s.tracked.push_back(std::move(event));
  s.calls.push_back("track");
  s.changed.notify_all();
  return 0;
}
#endif

#ifdef FAKE_EVSINK_RESEND
// Stores what the session lacks, as a server does: a seq it holds is skipped.
WOKA_API int32_t WOKA_resend(ConnectionSettings*, const uint8_t* session, uint64_t firstSeq,
                             const EventRecord* records, uint32_t count, uint64_t* stored) {
  FakeEvsink& s = state();
  std::pair<std::chrono::milliseconds, bool> step{0, true};
  const std::string id(reinterpret_cast<const char*>(session), 16);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Counted as begun before the scripted sleep, so a test can see the call while it still runs.
    const size_t call = static_cast<size_t>(s.resendCalls++);
    if (call < s.resendScript.size()) step = s.resendScript[call];
    s.calls.push_back("resend");
    s.changed.notify_all();
  }
  std::this_thread::sleep_for(step.first);
  std::lock_guard<std::mutex> lock(s.mutex);
  // A session not seen before starts at 0.
  uint64_t& held = s.held[id];
  *stored = held;
  if (!step.second) return 3;
  // A gap answers 10 and stores nothing. With held 150, firstSeq 1 and count 300, seqs 1 to 150
  // are skipped, records[150..299] are stored, and held becomes 300.
  if (held + 1 < firstSeq) return 10;
  for (uint64_t seq = held + 1; seq < firstSeq + count; ++seq) s.tracked.push_back(copyOf(&records[seq - firstSeq]));
  // max keeps held from falling when the batch ends below it.
  held = std::max(held, firstSeq + count - 1);
  *stored = held;
  s.changed.notify_all();
  return 0;
}
#endif

WOKA_API void WOKA_time(TrackingTimestamp* timestamp) {
  // Fixed values, so tests can recognise a timestamp that came from here.
  timestamp->seconds = 1234;
  timestamp->fraction = 5678;
}

}  // extern "C"
