// The delivering side of the event writer: the connection through the tracking
// library, and what to do when the library refuses an event or fails.
#pragma once
#include <string>

#include "events/TTEvent.h"
#include "tracking/tracking_api.h"

namespace trelmon::domains::mb::userexit {

// Used by one thread at a time: the writer's delivery thread, or (synchronous mode)
// the broker thread that holds the writer's mutex. Its log lines carry the writer's
// labels: to a reader of the log this is the writer. The writer checked at its start
// that the tracking library has the functions called here (Resend and Counts are
// asked for before each use), so no call meets an unbound function.
class EventExporter {
 public:
  explicit EventExporter(const std::string& ttasAddress);
  EventExporter(const EventExporter&) = delete;
  EventExporter& operator=(const EventExporter&) = delete;

  // Open (closing an open one first) and close the connection.
  void initTT();
  void shutdownTT();
  bool connected() const { return initialized_; }
  // Closes an open connection at the end of the writer's life (its log lines).
  void closeAtEnd();

  enum class Result {
    kAccepted,       // the library took the event
    kRefused,        // not taken; it may be handed over again later
    kUndeliverable,  // refused by a connection opened afresh for it: it never will be
    kFailed,         // the library failed (threw): the event is lost, the connection closed
  };
  // label is the log label of a failure ("TTEventWriter::run" or "TTEventWriter::send").
  Result deliver(const TTEvent& event, const char* label);
  Result deliver(const EventRecord& record, const char* label);
  // Spooled events under their identity (session, seqs from firstSeq): kAccepted
  // once the server stored all of them, or with gap set when it holds less of the
  // session than firstSeq - 1; kRefused when the server could not be reached or the
  // connection broke (never given up: the events stay in the spool); kUndeliverable
  // when a record can never go under an identity; kFailed when the library failed.
  // *stored is the highest seq of the session the server holds.
  Result resend(const uint8_t* session, uint64_t firstSeq, const EventRecord* records, uint32_t count,
                uint64_t* stored, bool* gap, const char* label);
  // Whether the tracking library can send events under an identity.
  static bool canResend();

 private:
  template <typename Send>
  Result attempt(Send send, const char* label);
  // Logs what the library did with the events it had not delivered when it closed.
  static void reportLibrarySpool(const char* label, int32_t rc);

  ConnectionSettings settings_;
  const std::string ttasAddress_;
  bool initialized_ = false;
  int refusals_ = 0;        // refusals in a row
  bool fresh_ = false;      // reopened after refusals, nothing taken since
};

}  // namespace trelmon::domains::mb::userexit
