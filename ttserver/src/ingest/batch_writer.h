// The writer thread's work: takes the whole ingest queue at once, records its bad
// frames, commits its events in batches of whole read groups, acknowledges to each
// connection what a commit stored of its session, and gives the events back to the
// queue for the connections to decode into.
#pragma once
#include <atomic>
#include <memory>
#include <vector>

#include "ingest/ingest_queue.h"
#include "ttstore/store.h"

namespace trelmon::tt {

class BatchWriter {
 public:
  // failed is set when a commit fails (the server then ends with exit code 1).
  BatchWriter(IngestQueue& queue, StoreAppender& store, std::atomic<bool>& failed)
      : queue_(queue), store_(store), failed_(failed) {}
  // Commits batches until the queue stops, then commits what is left.
  void run();

 private:
  // Waits for work and takes all of it; false once the queue stopped and is empty.
  bool take();
  void recordBadFrames();
  // Commits the events of groups [first, last) (events [start, end) of taken_).
  void commit(size_t first, size_t last, size_t start, size_t end);
  // Tells each connection of groups [first, last) the mark of its session in marks.
  void acknowledge(size_t first, size_t last, const std::vector<IncomingEvent>& batch,
                   const std::map<SessionId, uint64_t>& marks);

  IngestQueue& queue_;
  StoreAppender& store_;
  std::atomic<bool>& failed_;
  // What one take holds; kept between takes for their room.
  std::vector<IncomingEvent> taken_;
  std::vector<IngestQueue::Group> groups_;
  std::vector<IngestQueue::BadFrame> badFrames_;
  std::vector<std::shared_ptr<Connection>> resumed_;
  std::vector<IncomingEvent> slice_;  // a batch's events when it is not all of taken_
  // Per connection of one commit: how many of its events, and the session of its last.
  struct Ack {
    Connection* connection;
    std::shared_ptr<Connection> keep;
    SessionId session;
    uint64_t count;
  };
  std::vector<Ack> acks_;
};

}  // namespace trelmon::tt
