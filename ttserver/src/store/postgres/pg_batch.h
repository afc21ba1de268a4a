// A batch of events into the partitioned tables, by binary COPY: the events, the
// batch's share of each transaction and each identifier's first appearance in each
// transaction, both per day of the events, so that a share and a link lie in the same
// day partition as the events they stand for and retention, dropping a day, leaves
// the summary of what stays whole.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "store/postgres/pg_connection.h"

namespace trelmon::tt::pg {

// One event to store, with the id it is stored under.
struct StagedEvent {
  const IncomingEvent* in = nullptr;
  int64_t id = 0;
};

// Stores events inside the caller's transaction; receivedMs is when the batch arrived
// (the transactions' error window). The caller has made sure, under its sessions'
// locks, that none of them is stored already: the unique key (session, seq, time)
// refuses a second copy, failing the batch.
// With intoDay, every event lies in that day and the caller holds that day's
// partitions, attached: the rows go straight into them, without being routed.
void writeBatch(Connection& c, const std::vector<StagedEvent>& events, int64_t receivedMs,
                std::optional<int64_t> intoDay = std::nullopt);

}  // namespace trelmon::tt::pg
