// The embedded store's layout check, streaming read, integrity check and prune.
#include "store/sqlite/sqlite_operations.h"

#include <array>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>

#include "store/common/row_assembly.h"
#include "store/sqlite/block_rows.h"
#include "store/sqlite/sqlite_schema.h"

namespace trelmon::tt {
namespace {

// A prune step looks at the transactions whose keys lie in a window of this many
// after its cursor: each step reads a bounded part of the table, however large it is.
constexpr int64_t kPruneWindow = 4096;

int64_t integerOf(sqlite3* db, const char* sql) {
  Statement s(db, sql);
  return s.stepForInteger();
}

// Runs f inside a write transaction that takes the lock at once; rolls back on a throw.
template <class F>
auto inWriteTransaction(sqlite3* db, F f) {
  execSql(db, "BEGIN IMMEDIATE");
  try {
    auto result = f();
    execSql(db, "COMMIT");
    return result;
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// The statements that remove transactions, prepared once per prune step.
struct Removal {
  explicit Removal(sqlite3* db)
      : events(db, "SELECT h_link, lists FROM events WHERE tx = ?1"),
        link(db, "DELETE FROM links WHERE kind = ?1 AND value = ?2 AND tx = ?3"),
        dropEvents(db, "DELETE FROM events WHERE tx = ?1"),
        dropRow(db, "DELETE FROM transactions WHERE tx = ?1") {}
  Statement events, link, dropEvents, dropRow;
};

// Removes one transaction: its link rows (found through its events' identifiers, by
// their key), its events and its row. Returns the number of events removed.
uint64_t removeTransaction(sqlite3* db, int layout, Removal& r, int64_t tx) {
  std::array<std::set<std::string>, 3> values;
  sqlite3_bind_int64(r.events.get(), 1, tx);
  while (r.events.next()) {
    Event e;
    e.horizontalLinkId = r.events.column(0);
    decodeBlockLists(layout, r.events.column(1), e);
    const auto carried = linkValues(e);
    for (int kind = 0; kind < 3; ++kind)
      if (!carried[kind].empty()) values[kind].emplace(carried[kind]);
  }
  for (int kind = 0; kind < 3; ++kind) {
    for (const std::string& value : values[kind]) {
      sqlite3_bind_int(r.link.get(), 1, kind);
      r.link.blob(2, value);
      sqlite3_bind_int64(r.link.get(), 3, tx);
      r.link.step();
    }
  }
  sqlite3_bind_int64(r.dropEvents.get(), 1, tx);
  r.dropEvents.step();
  const uint64_t removed = static_cast<uint64_t>(sqlite3_changes(db));
  sqlite3_bind_int64(r.dropRow.get(), 1, tx);
  r.dropRow.step();
  return removed;
}

}  // namespace

void checkSqliteLayout(sqlite3* db, const std::string& path) {
  const int64_t version = integerOf(db, "PRAGMA user_version");  // a file that is no database fails here
  if (version >= kOldestBlockLayout && version <= kSqliteSchemaVersion) return;
  if (version == 0 && integerOf(db, "SELECT count(*) FROM sqlite_master WHERE name = 'events'") == 0)
    throw std::runtime_error(path + " is not a ttserver store");
  if (version > kSqliteSchemaVersion)
    throw std::runtime_error(path + " has layout " + std::to_string(version) + ", newer than this program's " +
                             std::to_string(kSqliteSchemaVersion));
  throw std::runtime_error(path + " has the older layout " + std::to_string(version) +
                           "; the server upgrades it when it next opens the store");
}

void readEventRow(Statement& s, int layout, const std::string& flowId, StoredEvent& se) {
  sqlite3_stmt* q = s.get();
  se.id = s.integer(0);
  Event& e = se.event;
  e.type = sqlite3_column_int(q, 1);
  e.seconds = static_cast<uint32_t>(s.integer(2));
  e.fraction = static_cast<uint32_t>(s.integer(3));
  e.blocked = sqlite3_column_int(q, 4);
  e.horizontalCallerType = sqlite3_column_int(q, 5);
  e.verticalCallerType = sqlite3_column_int(q, 6);
  e.transactionId = s.column(7);
  e.horizontalLinkId = s.column(8);
  e.verticalLinkId = verticalLinkOf(layout, s.column(9), sqlite3_column_type(q, 9) == SQLITE_NULL, flowId);
  se.flowId = flowId;
  // A reused event must not keep lists of the last one where this one's are damaged.
  for (ValueList* list : {&e.transactionData, &e.horizontalStitchIds, &e.verticalStitchIds, &e.horizontalContext,
                          &e.verticalContext})
    list->clear();
  decodeBlockLists(layout, s.column(10), e);
}

void sqliteForEachEvent(sqlite3* db, const EventFilter& filter, const EventSink& each) {
  // Transactions in key order (the order they first arrived), each one's events in
  // arrival order: the order both tables are stored in, so nothing is sorted.
  std::string sql =
      "SELECT e.id, e.type, e.seconds, e.fraction, e.blocked, e.h_caller, e.v_caller, e.transaction_id, e.h_link, "
      "e.v_link, e.lists, t.flow_id FROM transactions t CROSS JOIN events e ON e.tx = t.tx WHERE 1";
  if (filter.flowId) sql += " AND t.flow_id = ?1";
  if (filter.sinceSeconds) sql += " AND t.last_seconds >= ?2";
  if (filter.untilSeconds) sql += " AND t.first_seconds <= ?3";
  sql += " ORDER BY t.tx, e.id LIMIT ?4";
  Statement s(db, sql.c_str());
  if (filter.flowId) s.blob(1, *filter.flowId);
  if (filter.sinceSeconds) sqlite3_bind_int64(s.get(), 2, *filter.sinceSeconds);
  if (filter.untilSeconds) sqlite3_bind_int64(s.get(), 3, *filter.untilSeconds);
  const uint64_t limit = filter.limit.value_or(UINT64_MAX);
  sqlite3_bind_int64(s.get(), 4, limit > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(limit));
  const int layout = storedLayout(db);
  StoredEvent se;  // reused: its strings and lists keep their capacity
  while (s.next()) {
    readEventRow(s, layout, s.column(11), se);
    if (!each(se)) return;
  }
}

CheckReport sqliteCheck(sqlite3* db) {
  CheckReport report;
  {
    Statement s(db, "PRAGMA integrity_check(100)");
    while (s.next()) {
      std::string line = s.column(0);
      if (line != "ok") report.problems.push_back(line);
    }
  }
  if (!report.clean()) return report;  // the counts below would read a damaged file
  // What the store itself relies on beyond SQLite's structure.
  struct Rule {
    const char* sql;
    const char* problem;
  };
  const Rule rules[] = {
      {"SELECT count(*) FROM events e WHERE NOT EXISTS (SELECT 1 FROM transactions t WHERE t.tx = e.tx)",
       "events without their transaction's row"},
      {"SELECT count(*) FROM transactions t WHERE event_count <> (SELECT count(*) FROM events e WHERE e.tx = t.tx)",
       "transactions whose event count differs from their events"},
      {"SELECT count(*) FROM links l WHERE NOT EXISTS (SELECT 1 FROM transactions t WHERE t.tx = l.tx)",
       "link rows of transactions that are not stored"},
      {"SELECT count(*) FROM events WHERE id > (SELECT last FROM event_ids)",
       "events above the highest id given (new events would reuse ids)"},
  };
  for (const Rule& rule : rules) {
    const int64_t n = integerOf(db, rule.sql);
    if (n != 0) report.problems.push_back(std::to_string(n) + " " + rule.problem);
  }
  report.summary = "integrity_check ok; " + std::to_string(integerOf(db, "SELECT count(*) FROM transactions")) +
                   " transactions, " + std::to_string(integerOf(db, "SELECT count(*) FROM events")) + " events, " +
                   std::to_string(integerOf(db, "SELECT count(*) FROM sessions")) + " sessions";
  return report;
}

PruneStep sqlitePruneStep(sqlite3* db, uint32_t beforeSeconds, PruneCursor& cursor, uint32_t maxTransactions) {
  const int64_t after = cursor.after.empty() ? 0 : std::stoll(cursor.after);
  if (maxTransactions == 0) maxTransactions = 1;
  auto start = std::chrono::steady_clock::now();
  PruneStep done = inWriteTransaction(db, [&] {
    start = std::chrono::steady_clock::now();  // the lock is held from here
    PruneStep step;
    Statement old(db, "SELECT tx FROM transactions WHERE tx > ?1 AND tx <= ?2 AND last_seconds < ?3 ORDER BY tx "
                      "LIMIT ?4");
    sqlite3_bind_int64(old.get(), 1, after);
    sqlite3_bind_int64(old.get(), 2, after + kPruneWindow);
    sqlite3_bind_int64(old.get(), 3, beforeSeconds);
    sqlite3_bind_int64(old.get(), 4, maxTransactions);
    std::vector<int64_t> found;
    while (old.next()) found.push_back(old.integer(0));
    Removal removal(db);
    const int layout = storedLayout(db);
    for (int64_t tx : found) {
      step.events += removeTransaction(db, layout, removal, tx);
      ++step.transactions;
    }
    // A full step resumes after its last transaction; otherwise the window is done.
    const int64_t reached = found.size() == maxTransactions ? found.back() : after + kPruneWindow;
    cursor.after = std::to_string(reached);
    cursor.done = reached >= integerOf(db, "SELECT coalesce(max(tx), 0) FROM transactions");
    return step;
  });
  done.writeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return done;
}

}  // namespace trelmon::tt
