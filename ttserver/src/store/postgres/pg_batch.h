// A batch of events into the partitioned tables: staged with a binary COPY, then
// joined in one statement that stores each event once and adds, from the events it
// stored, the batch's share of each transaction and each identifier's first
// appearance in each transaction.
#pragma once
#include <cstdint>
#include <vector>

#include "store/postgres/pg_connection.h"

namespace trelmon::tt::pg {

// One event to stage. id 0: the store gives it the next id.
struct StagedEvent {
  const IncomingEvent* in = nullptr;
  int64_t id = 0;
};

class BatchWriter {
 public:
  explicit BatchWriter(Connection& c) : c_(c) {}
  // A new connection has no staging table yet.
  void reset() { staged_ = false; }
  // Stages events and joins them, inside the caller's transaction; receivedMs is when
  // the batch arrived (the transactions' error window). Returns the events stored: an
  // event whose session and seq are stored already (by another server) is left out.
  uint64_t write(const std::vector<StagedEvent>& events, int64_t receivedMs);

 private:
  void stage(const std::vector<StagedEvent>& events);
  Connection& c_;
  bool staged_ = false;  // the connection has its staging table
};

}  // namespace trelmon::tt::pg
