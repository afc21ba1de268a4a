// The queue between the connections and the writer thread: decoded events in read
// groups, bad frames to record, the connections parked while it is full, the sessions'
// marks the writer last committed, and the stored events given back to decode into.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ttstore/store.h"

namespace trelmon::tt {

class Connection;

// Frame bytes waiting for the writer at most (their decoded events take about three
// times as much). A connection that finds the queue this full stops reading until the
// writer has taken the queue, so a writer that falls behind holds the clients back
// (their windows fill) instead of the server's memory growing.
inline constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;
// Stored events kept for the connections to decode into again, so that an event's
// strings and lists are allocated once rather than for every frame: at most this many,
// each holding at most kMaxSpareEventBytes of room (a larger one is freed).
inline constexpr size_t kMaxSpareEvents = 16384;
inline constexpr size_t kMaxSpareEventBytes = 4096;

// A connection hands over everything one read decoded at once: the events go to the
// end of events, and one group names the connection and how many of them are its.
struct IngestQueue {
  struct Group {
    std::shared_ptr<Connection> from;
    size_t count = 0;
  };
  struct BadFrame {
    std::string peer;
    std::string reason;
    std::optional<SessionId> session;  // of the connection that sent it, once it said hello
  };
  std::mutex mutex;  // guards everything below
  std::condition_variable ready;
  std::vector<IncomingEvent> events;
  std::vector<Group> groups;
  std::vector<BadFrame> badFrames;
  size_t queuedBytes = 0;  // frame bytes of events
  std::vector<std::shared_ptr<Connection>> paused;  // stopped reading until the writer takes the queue
  bool stopping = false;
  std::map<SessionId, uint64_t> marks;  // the store's session marks after the last commit
  std::vector<IncomingEvent> spare;  // stored events, kept for their room (see kMaxSpareEvents)

  bool empty() const { return events.empty() && badFrames.empty(); }
  // Moves every event of decoded (bytes: their frames' size) to the end of events
  // (decoded is left empty). False when from is to stop reading: it is parked, and
  // the writer resumes it once it has taken the queue.
  // unused: spare events from takeSpare that from did not use; they go back (unused
  // is left empty).
  bool push(const std::shared_ptr<Connection>& from, std::vector<IncomingEvent>& decoded, size_t bytes,
            std::vector<IncomingEvent>& unused);
  // Moves up to n spare events to the end of into (none when there are none).
  void takeSpare(std::vector<IncomingEvent>& into, size_t n);
  // The writer's side, once the events are stored: keeps those of stored with little
  // room for reuse, up to kMaxSpareEvents, and frees the rest. stored is left empty.
  void recycle(std::vector<IncomingEvent>& stored);
  void pushBadFrame(BadFrame&& bad);
  // The mark of session s after the last commit (0 for a session the store does not hold).
  uint64_t markOf(const SessionId& s);
  // Raises the known marks to those of a commit; marks only rise, and servers sharing
  // a database may report them in any order.
  void raiseMarks(const std::map<SessionId, uint64_t>& committed);
  // Wakes the writer to commit what is left and return.
  void stop();

 private:
  // With mutex held: moves given events to spare while it has room for them under
  // kMaxSpareEvents; the rest stay in given.
  void keepSpare(std::vector<IncomingEvent>& given);
};

}  // namespace trelmon::tt
