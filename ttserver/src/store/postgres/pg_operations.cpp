// Streaming every event, and the integrity check.
#include "store/postgres/pg_operations.h"

#include "store/common/row_assembly.h"

namespace trelmon::tt::pg {
namespace {

// A streaming read fetches this many rows of its cursor at a time.
constexpr int kFetchRows = 2000;

}  // namespace

const char* const kEventColumns =
    "id, flow_id, type, seconds, fraction, blocked, h_caller, v_caller, transaction_id, h_link, v_link, lists";

void eventFieldsOfRow(const Result& r, int i, int first, Event& e) {
  e.type = static_cast<int32_t>(r.integer(i, first));
  e.seconds = static_cast<uint32_t>(r.integer(i, first + 1));
  e.fraction = static_cast<uint32_t>(r.integer(i, first + 2));
  e.blocked = static_cast<int32_t>(r.integer(i, first + 3));
  e.horizontalCallerType = static_cast<int32_t>(r.integer(i, first + 4));
  e.verticalCallerType = static_cast<int32_t>(r.integer(i, first + 5));
  e.transactionId = r.bytes(i, first + 6);
  e.horizontalLinkId = r.bytes(i, first + 7);
  e.verticalLinkId = r.bytes(i, first + 8);
  decodeEventLists(r.bytes(i, first + 9), e);
}

void eventOfRow(const Result& r, int i, StoredEvent& se) {
  se.id = r.integer(i, 0);
  se.flowId = r.bytes(i, 1);
  eventFieldsOfRow(r, i, 2, se.event);
}

void streamEvents(Connection& c, const EventFilter& filter, const EventSink& each) {
  // The filter's values go into the cursor's text: the FlowID as hex, times and the
  // limit as numbers, so nothing of them is read as SQL. The time bounds select whole
  // transactions by their shares' times.
  std::string sql = std::string("DECLARE ttserver_events NO SCROLL CURSOR FOR SELECT ") + kEventColumns +
                    " FROM events WHERE true";
  if (filter.flowId) sql += " AND flow_id = decode('" + hex(*filter.flowId) + "', 'hex')";
  if (filter.sinceSeconds || filter.untilSeconds) {
    sql += " AND flow_id IN (SELECT flow_id FROM transactions GROUP BY flow_id HAVING true";
    if (filter.sinceSeconds) sql += " AND max(last_seconds) >= " + std::to_string(*filter.sinceSeconds);
    if (filter.untilSeconds) sql += " AND min(first_seconds) <= " + std::to_string(*filter.untilSeconds);
    sql += ")";
  }
  sql += " ORDER BY flow_id, seconds, fraction, id";
  if (filter.limit) sql += " LIMIT " + std::to_string(*filter.limit);
  c.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  c.exec(sql);
  const std::string fetch = "FETCH FORWARD " + std::to_string(kFetchRows) + " FROM ttserver_events";
  StoredEvent se;
  for (bool more = true; more;) {
    Result r = c.run(fetch, {}, true);
    for (int i = 0; i < r.rows() && more; ++i) {
      eventOfRow(r, i, se);
      more = each(se);
    }
    if (r.rows() < kFetchRows) more = false;
  }
  c.exec("COMMIT");
}

CheckReport checkStore(Connection& c) {
  CheckReport report;
  // Every row of every table read, the events' lists (kept out of line when large)
  // included, in one snapshot.
  c.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  Result events = c.run("SELECT count(*), coalesce(sum(length(lists)), 0) FROM events", {}, true);
  Result shares =
      c.run("SELECT count(DISTINCT flow_id), coalesce(sum(event_count), 0)::bigint FROM transactions", {}, true);
  Result sessions = c.run("SELECT count(*), coalesce(sum(last_seq), 0)::bigint FROM sessions", {}, true);
  c.run("SELECT count(*), coalesce(sum(length(value)), 0) FROM links", {}, true);
  c.run("SELECT count(*), coalesce(sum(length(reason)), 0) FROM bad_frames", {}, true);
  // A session with a stored event above its mark would have that event stored again
  // when it is resent.
  Result behind = c.run(
      "SELECT count(*) FROM (SELECT session_id, max(seq) AS top FROM events GROUP BY session_id) e "
      "LEFT JOIN sessions s ON s.id = e.session_id WHERE s.last_seq IS NULL OR e.top > s.last_seq",
      {}, true);
  // Every day has its partition in each table; retention drops them together.
  Result days = c.run(
      "SELECT count(*) FROM (SELECT substr(c.relname, strpos(c.relname, '_p') + 1) AS day, count(*) AS n "
      "FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
      "WHERE i.inhparent IN ('events'::regclass, 'transactions'::regclass, 'links'::regclass) "
      "GROUP BY 1) d WHERE n <> 3",
      {}, true);
  c.exec("COMMIT");
  if (behind.integer(0, 0) != 0)
    report.problems.push_back(std::to_string(behind.integer(0, 0)) + " sessions with stored events above their mark");
  if (shares.integer(0, 1) != events.integer(0, 0))
    report.problems.push_back("the transactions' summaries count " + std::to_string(shares.integer(0, 1)) +
                              " events, " + std::to_string(events.integer(0, 0)) + " are stored");
  if (days.integer(0, 0) != 0)
    report.problems.push_back(std::to_string(days.integer(0, 0)) + " days without a partition in every table");
  report.summary = "every table read; " + std::to_string(shares.integer(0, 0)) + " transactions, " +
                   std::to_string(events.integer(0, 0)) + " events, " + std::to_string(sessions.integer(0, 0)) +
                   " sessions";
  return report;
}

}  // namespace trelmon::tt::pg
