// A recording stand-in for the tracking library: the test loads it as the
// installation's tracking library, scripts its answers and reads what it received.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace trelmon::testing {

// What one WOKA_track call received, copied out of the record.
struct TrackedEvent {
  int32_t type = 0;
  uint32_t seconds = 0;
  uint32_t fraction = 0;
  int32_t blocked = -1;
  std::string transactionId;      // transaction_id_length bytes of the id
  bool hasTransactionId = false;
  int32_t horizontalCallerType = -1;
  int32_t verticalCallerType = -1;
  std::string horizontalLinkId;   // the whole NUL-terminated text the pointer shows
  int horizontalLinkIdLength = -1;
  std::string verticalLinkId;
  int verticalLinkIdLength = -1;
  std::vector<std::pair<std::string, std::string>> transactionData;
  bool anyContext = false;        // either context list set
};

struct FakeEvsink {
  std::mutex mutex;               // guards everything below
  std::condition_variable changed;  // notified after every call

  // Script.
  int32_t versionResult = 0;
  int initFailures = 0;           // the next this many WOKA_init calls answer 1
  int throwAtTrack = 0;           // the track call with this number (from 1) throws
  std::set<int> refuseTracks;     // track calls with these numbers answer 5, taking nothing
  std::chrono::milliseconds trackDelay{0};  // each track takes this long (a slow server)
  int32_t shutdownResult = 0;
  uint64_t droppedCount = 0;      // what WOKA_counts reports as lost
  // WOKA_resend (only the variant built with it exports it): call n (from 0) takes
  // resendScript[n].first and succeeds if .second, else fails having stored nothing
  // (a server that accepted the connection and never answered); calls past the
  // script succeed at once.
  std::vector<std::pair<std::chrono::milliseconds, bool>> resendScript;

  // Record.
  std::vector<std::string> calls;  // "check", "init", "init-failed", "shutdown", "track", "throw", "refuse"
  std::vector<TrackedEvent> tracked;
  int trackCalls = 0;
  int inTrack = 0;                 // track calls running now
  int resendCalls = 0;             // begun
  std::map<std::string, uint64_t> held;  // a session's highest seq stored, as a server keeps it
  bool overlapped = false;         // two track calls ran at once

  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    versionResult = 0;
    initFailures = 0;
    throwAtTrack = 0;
    refuseTracks.clear();
    trackDelay = std::chrono::milliseconds(0);
    shutdownResult = 0;
    droppedCount = 0;
    resendScript.clear();
    resendCalls = 0;
    held.clear();
    calls.clear();
    tracked.clear();
    trackCalls = 0;
    inTrack = 0;
    overlapped = false;
  }

  // Waits until pred holds (with mutex held) or the deadline passes; true if it held.
  template <typename Predicate>
  bool waitFor(Predicate pred, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, deadline, pred);
  }
};

// Exported by the fake: its one state record.
typedef FakeEvsink* (*FakeEvsinkStateFn)();
constexpr const char* kFakeEvsinkStateSymbol = "fake_evsink_state";
constexpr const char* kFakeEvsinkFile = "libfake_evsink.so";
constexpr const char* kFakeEvsinkResendFile = "libfake_evsink_resend.so";  // exports WOKA_resend too
constexpr const char* kFakeEvsinkWithoutTrackFile = "libfake_evsink_without_track.so";  // lacks WOKA_track

}  // namespace trelmon::testing
