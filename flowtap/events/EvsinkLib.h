// Run-time binding of the tracking API library (evsink) and its throwing call wrappers.
#pragma once
#include <cstdint>
#include <string>

#include "tracking/tracking_api.h"

namespace trelmon::domains::mb::userexit {

// Process-wide binding. load() runs once at start-up and unload() at shutdown, after
// the writer has closed its connection; in between the wrappers may be called from
// any thread. Each wrapper calls the bound function with its arguments unchanged, or
// throws SymbolNotFoundException with the function's name when it is not bound;
// callers on a per-event path ask isBound() first instead.
class EvsinkLib {
 public:
  // Resend is optional: without it spooled events go out through Track, without
  // the identity that keeps a resend from being stored twice.
  // Counts is optional too: without it a loss in the library is logged without its count.
  enum class Function { CheckVersion, Init, Shutdown, Track, Time, Resend, Counts };

  // Whether the function is bound (it stays so until unload()), and its name.
  static bool isBound(Function function);
  static const char* nameOf(Function function);

  // Loads "<installDir>/lib/<tracking library>" (the bare file name when installDir
  // is empty) unless it is loaded already, then binds whatever is still unbound.
  // False when the library cannot be loaded.
  static bool load(const std::string& installDir);
  // Frees the library and forgets every function.
  static void unload();

  static int32_t WOKA_check_version_(int32_t version);
  static int32_t WOKA_init(ConnectionSettings* settings);
  static int32_t WOKA_shutdown(ConnectionSettings* settings);
  static int32_t WOKA_track(ConnectionSettings* settings, const EventRecord* record);
  static void WOKA_time(TrackingTimestamp* timestamp);
  static void WOKA_counts(TrackingCounts* counts);
  static int32_t WOKA_resend(ConnectionSettings* settings, const uint8_t* session, uint64_t firstSeq,
                             const EventRecord* records, uint32_t count, uint64_t* stored);
};

}  // namespace trelmon::domains::mb::userexit
