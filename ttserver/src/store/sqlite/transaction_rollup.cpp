// Transaction rows summed up from a batch's events.
#include "store/sqlite/transaction_rollup.h"

namespace trelmon::tt {

// Parameter 14 fills both received_first and received_last, but on conflict only received_last
// changes. Stored names win; excluded ones fill only NULLs. Each fraction follows the whole
// (seconds, fraction) comparison: a stored first of (10, 500) meeting (10, 200) keeps 10 seconds
// and takes fraction 200. Event counts add up. Ended never goes back from 1 to 0.
const char* const kUpsertTransactionSql = R"(
INSERT INTO transactions(flow_id, flow_name, execution_group, server, component, queue_manager,
  first_seconds, first_fraction, last_seconds, last_fraction, event_count, ended, session,
  received_first, received_last)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14)
ON CONFLICT(flow_id) DO UPDATE SET
  flow_name = coalesce(flow_name, excluded.flow_name),
  execution_group = coalesce(execution_group, excluded.execution_group),
  server = coalesce(server, excluded.server),
  component = coalesce(component, excluded.component),
  queue_manager = coalesce(queue_manager, excluded.queue_manager),
  first_fraction = CASE WHEN excluded.first_seconds < first_seconds OR
    (excluded.first_seconds = first_seconds AND excluded.first_fraction < first_fraction)
    THEN excluded.first_fraction ELSE first_fraction END,
  first_seconds = min(first_seconds, excluded.first_seconds),
  last_fraction = CASE WHEN excluded.last_seconds > last_seconds OR
    (excluded.last_seconds = last_seconds AND excluded.last_fraction > last_fraction)
    THEN excluded.last_fraction ELSE last_fraction END,
  last_seconds = max(last_seconds, excluded.last_seconds),
  event_count = event_count + excluded.event_count,
  ended = max(ended, excluded.ended),
  session = coalesce(session, excluded.session),
  received_last = excluded.received_last
)";

void addToShare(Share& share, std::string_view flowId, const IncomingEvent& in, bool known) {
  const Event& e = in.event;
  TransactionSummary& s = share.s;
  // Both tests run before any field changes. For the first event both are true, so first and last
  // take its time. With first at (5, 3), an event at (5, 1) counts as earlier.
  bool earlier = s.eventCount == 0 || e.seconds < s.firstSeconds ||
                 (e.seconds == s.firstSeconds && e.fraction < s.firstFraction);
  bool later = s.eventCount == 0 || e.seconds > s.lastSeconds ||
               (e.seconds == s.lastSeconds && e.fraction > s.lastFraction);
  // Only the first event names the flow and the session. An unknown session leaves the share's
  // session empty for good.
  if (s.eventCount == 0) {
    s.flowId = flowId;
    if (known) share.session = in.session;
  }
  if (earlier) {
    s.firstSeconds = e.seconds;
    s.firstFraction = e.fraction;
  }
  if (later) {
    s.lastSeconds = e.seconds;
    s.lastFraction = e.fraction;
  }
  // Only empty fields are filled, so each keeps the first non-empty value the batch's events
  // carry.
  auto fill = [](std::string& field, const ValueList& list, std::string_view name) {
    if (field.empty()) field = valueView(list, name);
  };
  fill(s.flowName, e.verticalContext, "TransactionName");
  fill(s.executionGroup, e.verticalContext, "ApplicationName");
  fill(s.server, e.verticalContext, "ServerName");
  fill(s.component, e.verticalContext, "ComponentName");
  fill(s.queueManager, e.horizontalStitchIds, "QueueManagerName");
  // Once any end event is seen, ended stays true for the share.
  if (e.type == TRACKING_EVENT_END) s.ended = true;
  ++s.eventCount;
}

void bindShare(sqlite3_stmt* s, const Share& share, int64_t receivedMs) {
  const TransactionSummary& t = share.s;
  // Empty names go in as NULL, so the upsert's coalesce can fill them from a later batch.
  auto blobOrNull = [s](int i, const std::string& v) {
    if (v.empty())
      sqlite3_bind_null(s, i);
    else
      sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  };
  // SQLITE_STATIC keeps pointers into the share, so its strings must not change or die before the
  // step.
  sqlite3_bind_blob(s, 1, t.flowId.data(), static_cast<int>(t.flowId.size()), SQLITE_STATIC);
  blobOrNull(2, t.flowName);
  blobOrNull(3, t.executionGroup);
  blobOrNull(4, t.server);
  blobOrNull(5, t.component);
  blobOrNull(6, t.queueManager);
  sqlite3_bind_int64(s, 7, t.firstSeconds);
  sqlite3_bind_int64(s, 8, t.firstFraction);
  sqlite3_bind_int64(s, 9, t.lastSeconds);
  sqlite3_bind_int64(s, 10, t.lastFraction);
  sqlite3_bind_int64(s, 11, static_cast<sqlite3_int64>(t.eventCount));
  sqlite3_bind_int(s, 12, t.ended ? 1 : 0);
  // Without a session, parameter 13 is not bound here.
  if (share.session)
    sqlite3_bind_blob(s, 13, share.session->data(), static_cast<int>(share.session->size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 14, receivedMs);
}

}  // namespace trelmon::tt
