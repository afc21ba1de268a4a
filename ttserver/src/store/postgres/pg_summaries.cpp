// Summaries folded from shares.
#include "store/postgres/pg_summaries.h"

namespace trelmon::tt::pg {
namespace {

// A transaction's summary folded from its shares: the names from the first share (in
// arrival order) that has them, the earliest first and latest last time, the counts
// added up, its end, and the session and arrival times that bound its errors.
const char* const kFold = R"(
SELECT flow_id,
  (array_agg(flow_name ORDER BY share) FILTER (WHERE flow_name IS NOT NULL))[1] AS flow_name,
  (array_agg(execution_group ORDER BY share) FILTER (WHERE execution_group IS NOT NULL))[1] AS execution_group,
  (array_agg(server ORDER BY share) FILTER (WHERE server IS NOT NULL))[1] AS server,
  (array_agg(component ORDER BY share) FILTER (WHERE component IS NOT NULL))[1] AS component,
  (array_agg(queue_manager ORDER BY share) FILTER (WHERE queue_manager IS NOT NULL))[1] AS queue_manager,
  (array_agg(first_seconds ORDER BY first_seconds, first_fraction))[1] AS first_seconds,
  (array_agg(first_fraction ORDER BY first_seconds, first_fraction))[1] AS first_fraction,
  (array_agg(last_seconds ORDER BY last_seconds DESC, last_fraction DESC))[1] AS last_seconds,
  (array_agg(last_fraction ORDER BY last_seconds DESC, last_fraction DESC))[1] AS last_fraction,
  sum(event_count)::bigint AS event_count, bool_or(ended) AS ended,
  (array_agg(session_id ORDER BY share) FILTER (WHERE session_id IS NOT NULL))[1] AS session_id,
  min(received_ms) AS received_first, max(received_ms) AS received_last
)";
// A transaction's errors: malformed frames from the session that sent it, recorded
// after its first share arrived and before its last one did (or at any time after,
// while its end has not arrived).
const char* const kErrors = R"(
(SELECT count(*) FROM bad_frames b WHERE f.session_id IS NOT NULL AND b.session = f.session_id
   AND b.at_ms >= f.received_first AND (NOT f.ended OR b.at_ms <= f.received_last)))";
// The columns summaryOfRow reads, over a fold named f.
const std::string kSummaryColumns =
    std::string("SELECT f.flow_id, f.flow_name, f.execution_group, f.server, f.component, f.queue_manager, "
                "f.first_seconds, f.first_fraction, f.last_seconds, f.last_fraction, f.event_count, f.ended, ") +
    kErrors;

}  // namespace

TransactionSummary summaryOfRow(const Result& r, int i) {
  TransactionSummary t;
  t.flowId = r.bytes(i, 0);
  t.flowName = r.bytes(i, 1);
  t.executionGroup = r.bytes(i, 2);
  t.server = r.bytes(i, 3);
  t.component = r.bytes(i, 4);
  t.queueManager = r.bytes(i, 5);
  t.firstSeconds = static_cast<uint32_t>(r.integer(i, 6));
  t.firstFraction = static_cast<uint32_t>(r.integer(i, 7));
  t.lastSeconds = static_cast<uint32_t>(r.integer(i, 8));
  t.lastFraction = static_cast<uint32_t>(r.integer(i, 9));
  t.eventCount = static_cast<uint64_t>(r.integer(i, 10));
  t.ended = r.truth(i, 11);
  t.errors = static_cast<uint64_t>(r.integer(i, 12));
  return t;
}

std::string Conditions::param(Param p) {
  params.push_back(std::move(p));
  return "$" + std::to_string(params.size());
}

std::string Conditions::sql(const std::string& tail) const {
  return kSummaryColumns + extraColumns + " FROM (" + kFold + extraFold + " FROM " + from + " WHERE " + shares +
         " GROUP BY flow_id) f WHERE " + folded + tail;
}

}  // namespace trelmon::tt::pg
