// The recording tracking and sequence library: every event handed to WOKA_track is
// copied into the process-wide Sink; the sequence counts from 1.
#include "fake_sink.h"

#include <pthread.h>
#include <time.h>

#include "sequence/shared_sequence.h"
#include "tracking/tracking_api.h"

namespace {

// Goes with the library when the test closes it.
fakesink::Sink& sink() {
  // A function-local static, built on first use, so every exported function shares one Sink.
  static fakesink::Sink s;
  return s;
}

// Each value is copied with its length, not up to a terminator, so the zero bytes inside a ZKMBID
// are kept.
fakesink::Pairs pairs(const ValueNode* node) {
  fakesink::Pairs out;
  for (; node != nullptr; node = node->next) {
    out.emplace_back(node->name, std::string(reinterpret_cast<const char*>(node->value), node->length));
  }
  return out;
}

}  // namespace

extern "C" {

// Default visibility lets the test look this function up by name in the loaded library.
__attribute__((visibility("default"))) fakesink::Sink* fake_sink() { return &sink(); }

WOKA_API int32_t WOKA_check_version_(int32_t) { return 0; }

WOKA_API int32_t WOKA_init(ConnectionSettings*) {
  std::lock_guard<std::mutex> lock(sink().mutex);
  ++sink().inits;
  return 0;
}

WOKA_API int32_t WOKA_shutdown(ConnectionSettings*) {
  // The hook is read under the mutex but called after the lock is released. A hook that reaches
  // WOKA_track, which takes the same mutex, would otherwise deadlock.
  void (*hook)() = nullptr;
  {
    std::lock_guard<std::mutex> lock(sink().mutex);
    ++sink().shutdowns;
    hook = sink().onShutdown;
  }
  if (hook != nullptr) hook();
  return 0;
}

WOKA_API int32_t WOKA_track(ConnectionSettings*, const EventRecord* record) {
  // The record is copied before the lock is taken; only the push happens under the mutex.
  fakesink::Event e;
  e.type = record->type;
  e.hasHorizontalLink = record->horizontal_link_id != nullptr;
  if (e.hasHorizontalLink) e.horizontalLink = record->horizontal_link_id;
  e.horizontalCallerType = record->horizontal_caller_type;
  if (record->vertical_link_id != nullptr) e.verticalLink = record->vertical_link_id;
  e.hasStitchIds = record->horizontal_stitch_ids != nullptr;
  e.stitchIds = pairs(record->horizontal_stitch_ids);
  e.verticalContext = pairs(record->vertical_context);
  e.transactionData = pairs(record->transaction_data);
  e.thread = static_cast<unsigned long>(pthread_self());
  std::lock_guard<std::mutex> lock(sink().mutex);
  sink().events.push_back(std::move(e));
  return 0;
}

WOKA_API void WOKA_time(TrackingTimestamp* timestamp) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  timestamp->seconds = static_cast<uint32_t>(now.tv_sec);
  // Only whole seconds are reported.
  timestamp->fraction = 0;
}

QAVOCOMMON_API uint64_t QAVOCommon_IncrementSharedSeqNo(void) {
  std::lock_guard<std::mutex> lock(sink().mutex);
  // With sequenceZero set the answer is 0. Otherwise the value is post-incremented, so after reset
  // the first call answers 1, the next 2.
  return sink().sequenceZero ? 0 : sink().nextSequence++;
}

QAVOCOMMON_API void QAVOCommon_DisposeSharedSeqNoKey(void) {}

}  // extern "C"
