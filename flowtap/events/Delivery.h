// The event writer's delivery thread: sends the backlog through the exporter, the
// spool first, then the events in memory.
#pragma once
#include <chrono>
#include <vector>

#include "events/EventExporter.h"
#include "events/Spool.h"
#include "events/SpoolRecord.h"
#include "events/WriterCounts.h"
#include "support/Runnable.h"

namespace trelmon::domains::mb::userexit {

class Backlog;

// Runs on a thread of its own, started and joined by the writer's thread, which owns
// everything it is given. It alone uses the exporter, reads the spool and holds the
// backlog's in-flight events while it runs. A refusal or a failed connection pauses
// it for a second. It ends once the backlog's stop lets it (drained, or at the
// deadline), or earlier, stopping, where going on could outlast the stop: the
// tracking library may wait for a silent server for longer (five seconds for a
// resend's answer, its connection timeout for room in its queue or for a
// connection). So, stopping, a refusal or a failed connection ends it, and a resend of
// spooled records under their identity starts only after one the server answered in
// less time than the stop has left: a start that stops at once still sends its spool
// while the server answers quickly, and a slow or silent server holds the stop at most
// for the resend under way. What is left waits for the next start (in the spool, or
// dropped and counted without one).
class Delivery : public Runnable {
 public:
  // spool may be null.
  Delivery(EventExporter& exporter, Spool* spool, Backlog& backlog, WriterCounts& counts);
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  void run() override;
  void stop() override {}  // the backlog's stop ends run()

 private:
  // One chunk of the spool; false when there is none to send now.
  bool fromSpool();
  // Sends a chunk of spooled records under their identity; false when it must go
  // one event at a time instead (a record that does not fit the identity's frames).
  bool resendChunk(const Spool::Chunk& chunk);
  // The in-flight events or the next taken from memory; false when there are none.
  bool fromMemory();
  // After a refusal or a failed connection: a second's pause, or, stopping, the end.
  void pause();

  EventExporter& exporter_;
  Spool* const spool_;
  Backlog& backlog_;
  WriterCounts& counts_;
  std::vector<SpooledEvent> resendEvents_;  // a chunk decoded for a resend
  std::vector<EventRecord> resendRecords_;
  // Whether the last resend was answered, and how long it took: stopping, another
  // starts only if the server answered and that long still fits the stop.
  bool lastResendAnswered_ = true;
  std::chrono::steady_clock::duration lastResendTook_{};
  bool ending_ = false;  // stopping, and what is left waits for the next start
};

}  // namespace trelmon::domains::mb::userexit
