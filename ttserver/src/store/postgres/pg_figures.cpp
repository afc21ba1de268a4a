// The store's figures from the catalogue and the index on the shares' last times.
#include "store/postgres/pg_figures.h"

namespace trelmon::tt::pg {
namespace {

// A day is one partition of events; its bytes are those of its partitions of every
// partitioned table (events, transactions, links), indexes and TOAST included.
const char* const kPartitions = R"(
SELECT (SELECT count(*) FROM pg_inherits WHERE inhparent = 'events'::regclass),
       (SELECT coalesce(sum(pg_total_relation_size(inhrelid)), 0)::bigint FROM pg_inherits
        WHERE inhparent IN ('events'::regclass, 'transactions'::regclass, 'links'::regclass))
)";

// A share's last time is that of its newest event, so the newest share by last time
// holds the newest event; the index transactions_last gives it from the top of each
// partition's index.
const char* const kNewestEvent =
    "SELECT last_seconds, last_fraction FROM transactions ORDER BY last_seconds DESC, last_fraction DESC LIMIT 1";

// An event's fraction counts 2^-32 seconds.
constexpr double kFractionsPerSecond = 4294967296.0;

}  // namespace

StoreFigures partitionFigures(Connection& c) {
  StoreFigures out;
  out.countsEvents = false;
  Result parts = c.run(kPartitions, {}, true);
  StorePartFigures days{"partition"};
  days.parts = static_cast<uint64_t>(parts.integer(0, 0));
  days.bytes = static_cast<uint64_t>(parts.integer(0, 1));
  out.byState.push_back(days);
  Result newest = c.run(kNewestEvent, {}, true);
  if (newest.rows() > 0)
    out.newestEventSeconds = static_cast<double>(newest.integer(0, 0)) +
                             static_cast<double>(newest.integer(0, 1)) / kFractionsPerSecond;
  return out;
}

}  // namespace trelmon::tt::pg
