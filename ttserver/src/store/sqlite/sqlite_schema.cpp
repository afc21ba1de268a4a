// The embedded store's layout, and the upgrade of files written by earlier versions.
//
// Layout 2: a transaction gets an integer key (tx) in the order transactions first
// arrive, and its events are clustered under it, in arrival order (id): storing an
// event writes one B-tree near its end, whatever the size of the store. The random
// keys (FlowID, message ids, ZKMBIDs, SFIDs) are written once per transaction: in the
// transaction's row, and in links, one row per identifier and transaction with the
// identifier's first appearance there. event_ids holds the highest event id given.
//
// A head block is made without the random keys (the FlowID unique, links keyed by
// identifier): its writer keeps the FlowID to key map in memory, and writes a link
// row per batch that carries the identifier. The seal makes the keys in the block's
// own file, each in bulk (one sort): the rows themselves are never written again.
#include "store/sqlite/sqlite_schema.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include "store/common/row_assembly.h"
#include "store/sqlite/sqlite_statement.h"
#include "store/sqlite/transaction_rollup.h"

namespace trelmon::tt {
namespace {

// Layout 2's tables, under the names given (the upgrade builds them beside the old
// ones, then renames them). The random keys are optional: a head has neither the
// FlowID's uniqueness nor links keyed by identifier (each would take a write at a
// random page per new transaction or identifier); a sealed block gets both.
struct RandomKeys {
  bool flowIdUnique;
  bool linksKeyed;
};
constexpr RandomKeys kAllKeys{true, true};

std::string tablesV2(const std::string& transactions, const std::string& events, RandomKeys keys = kAllKeys) {
  return "CREATE TABLE " + transactions + R"((
  tx INTEGER PRIMARY KEY, flow_id BLOB NOT NULL)" + (keys.flowIdUnique ? " UNIQUE" : "") + R"(, flow_name BLOB, execution_group BLOB, server BLOB,
  component BLOB, queue_manager BLOB, first_seconds INTEGER NOT NULL, first_fraction INTEGER NOT NULL,
  last_seconds INTEGER NOT NULL, last_fraction INTEGER NOT NULL, event_count INTEGER NOT NULL,
  ended INTEGER NOT NULL, session BLOB, received_first INTEGER NOT NULL, received_last INTEGER NOT NULL);
CREATE TABLE )" + events + R"((
  id INTEGER NOT NULL, tx INTEGER NOT NULL, type INTEGER, seconds INTEGER, fraction INTEGER,
  blocked INTEGER, h_caller INTEGER, v_caller INTEGER, transaction_id BLOB, h_link BLOB, v_link BLOB,
  lists BLOB, PRIMARY KEY(tx, id)) WITHOUT ROWID;
CREATE TABLE event_ids(last INTEGER NOT NULL);
CREATE TABLE links(
  kind INTEGER NOT NULL, value BLOB NOT NULL, tx INTEGER NOT NULL, first_seconds INTEGER NOT NULL,
  first_fraction INTEGER NOT NULL, first_id INTEGER NOT NULL)" + (keys.linksKeyed ? ", PRIMARY KEY(kind, value, tx)) WITHOUT ROWID" : ")") + R"(;
)";
}

// Layout 2's secondary indexes, made once the tables hold their final names.
const char* const kIndexesV2 = R"(
CREATE INDEX transactions_newest ON transactions(first_seconds, first_fraction, flow_id);
)";

const char* const kSessionsAndBadFrames = R"(
CREATE TABLE sessions(id BLOB PRIMARY KEY, last_seq INTEGER NOT NULL);
CREATE TABLE bad_frames(id INTEGER PRIMARY KEY, at INTEGER, peer TEXT, reason TEXT, session BLOB, at_ms INTEGER);
)";
const char* const kBadFramesIndex = R"(
CREATE INDEX bad_frames_session ON bad_frames(session, at_ms) WHERE session IS NOT NULL;
)";

// 2 to 3: only the newest bad frames are kept; this row counts the ones let go.
const char* const kBadFramesDropped = R"(
CREATE TABLE bad_frames_dropped(count INTEGER NOT NULL);
INSERT INTO bad_frames_dropped(count) VALUES(0);
)";

// Layout 0: what the first version created (and still creates missing parts of).
const char* const kLayout0 = R"(
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY, flow_id TEXT NOT NULL, type INTEGER, seconds INTEGER, fraction INTEGER,
  blocked INTEGER, h_caller INTEGER, v_caller INTEGER, transaction_id BLOB, h_link BLOB, v_link BLOB,
  lists BLOB, message_id BLOB, zkmbid BLOB, sfid BLOB);
CREATE TABLE IF NOT EXISTS sessions(id BLOB PRIMARY KEY, last_seq INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS bad_frames(id INTEGER PRIMARY KEY, at INTEGER, peer TEXT, reason TEXT);
)";

// 0 to 1: a row per transaction; bad frames name the session of their connection.
const char* const kUpgrade1 = R"(
ALTER TABLE bad_frames ADD COLUMN session BLOB;
ALTER TABLE bad_frames ADD COLUMN at_ms INTEGER;
CREATE INDEX bad_frames_session ON bad_frames(session, at_ms) WHERE session IS NOT NULL;
CREATE TABLE transactions(
  flow_id BLOB PRIMARY KEY NOT NULL, flow_name BLOB, execution_group BLOB, server BLOB, component BLOB,
  queue_manager BLOB, first_seconds INTEGER NOT NULL, first_fraction INTEGER NOT NULL,
  last_seconds INTEGER NOT NULL, last_fraction INTEGER NOT NULL, event_count INTEGER NOT NULL,
  ended INTEGER NOT NULL, session BLOB, received_first INTEGER NOT NULL, received_last INTEGER NOT NULL);
)";

// 1 to 2: the rows move to layout 2's tables (events keep their ids), the link
// identifiers go from the events' columns to links (each with its first appearance in
// its transaction: the rows go in time order, and a later one of the same key is
// ignored).
const char* const kCopyToV2 = R"(
INSERT INTO transactions_v2(flow_id, flow_name, execution_group, server, component, queue_manager,
  first_seconds, first_fraction, last_seconds, last_fraction, event_count, ended, session,
  received_first, received_last)
SELECT CAST(flow_id AS BLOB), flow_name, execution_group, server, component, queue_manager,
  first_seconds, first_fraction, last_seconds, last_fraction, event_count, ended, session,
  received_first, received_last
FROM transactions ORDER BY received_first, first_seconds, first_fraction;
INSERT INTO events_v2(id, tx, type, seconds, fraction, blocked, h_caller, v_caller, transaction_id, h_link,
  v_link, lists)
SELECT e.id, t.tx, e.type, e.seconds, e.fraction, e.blocked, e.h_caller, e.v_caller, e.transaction_id,
  e.h_link, e.v_link, e.lists
FROM events e JOIN transactions_v2 t ON t.flow_id = CAST(e.flow_id AS BLOB) ORDER BY e.id;
INSERT INTO event_ids(last) SELECT coalesce(max(id), 0) FROM events;
INSERT OR IGNORE INTO links(kind, value, tx, first_seconds, first_fraction, first_id)
SELECT 0, e.message_id, t.tx, e.seconds, e.fraction, e.id FROM events e
  JOIN transactions_v2 t ON t.flow_id = CAST(e.flow_id AS BLOB)
WHERE e.message_id IS NOT NULL ORDER BY e.seconds, e.fraction, e.id;
INSERT OR IGNORE INTO links(kind, value, tx, first_seconds, first_fraction, first_id)
SELECT 1, e.zkmbid, t.tx, e.seconds, e.fraction, e.id FROM events e
  JOIN transactions_v2 t ON t.flow_id = CAST(e.flow_id AS BLOB)
WHERE e.zkmbid IS NOT NULL ORDER BY e.seconds, e.fraction, e.id;
INSERT OR IGNORE INTO links(kind, value, tx, first_seconds, first_fraction, first_id)
SELECT 2, e.sfid, t.tx, e.seconds, e.fraction, e.id FROM events e
  JOIN transactions_v2 t ON t.flow_id = CAST(e.flow_id AS BLOB)
WHERE e.sfid IS NOT NULL ORDER BY e.seconds, e.fraction, e.id;
)";

const char* const kReplaceV1 = R"(
DROP TABLE events;
DROP TABLE transactions;
ALTER TABLE events_v2 RENAME TO events;
ALTER TABLE transactions_v2 RENAME TO transactions;
)";

int64_t integerOf(sqlite3* db, const char* sql) {
  Statement s(db, sql);
  return s.stepForInteger();
}

// The transaction rows of events stored before layout 1.
void fillTransactions(sqlite3* db) {
  Statement upsert(db, kUpsertTransactionSql);
  Statement s(db, "SELECT flow_id, type, seconds, fraction, lists FROM events ORDER BY flow_id");
  Share share;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto flush = [&] {
    if (share.s.eventCount == 0) return;
    bindShare(upsert.get(), share, now);
    upsert.step();
    share = Share{};
  };
  while (s.next()) {
    std::string flowId = s.column(0);
    if (share.s.flowId != flowId) flush();
    IncomingEvent in;
    in.event.type = sqlite3_column_int(s.get(), 1);
    in.event.seconds = static_cast<uint32_t>(s.integer(2));
    in.event.fraction = static_cast<uint32_t>(s.integer(3));
    decodeEventLists(s.column(4), in.event);
    addToShare(share, flowId, in, false);
  }
  flush();
}

void upgradeToV2(sqlite3* db) {
  execSql(db, (tablesV2("transactions_v2", "events_v2")).c_str());
  execSql(db, kCopyToV2);
  const int64_t before = integerOf(db, "SELECT count(*) FROM events");
  const int64_t after = integerOf(db, "SELECT count(*) FROM events_v2");
  if (before != after)
    throw std::runtime_error("upgrade would keep " + std::to_string(after) + " of " + std::to_string(before) +
                             " events (an event without its transaction row); the store is left as it was");
  execSql(db, kReplaceV1);
  execSql(db, kIndexesV2);
}

}  // namespace

void createSqliteTables(sqlite3* db) {
  execSql(db, tablesV2("transactions", "events", RandomKeys{false, false}).c_str());
  execSql(db, "INSERT INTO event_ids(last) VALUES(0)");
  execSql(db, kSessionsAndBadFrames);
  execSql(db, kBadFramesIndex);
  execSql(db, kIndexesV2);
  execSql(db, kBadFramesDropped);
  execSql(db, ("PRAGMA user_version=" + std::to_string(kSqliteSchemaVersion)).c_str());
}

int storedLayout(sqlite3* db) { return static_cast<int>(integerOf(db, "PRAGMA user_version")); }

bool hasSealKeys(sqlite3* db) {
  // The only unique index a block's transactions can have is on flow_id (tx is the rowid).
  const bool flowKey =
      integerOf(db, "SELECT count(*) FROM pragma_index_list('transactions') WHERE \"unique\" = 1") > 0;
  const bool linkKey = hasRandomKeys(db) ||
                       integerOf(db, "SELECT count(*) FROM pragma_index_list('links') WHERE name = 'links_key'") > 0;
  return flowKey && linkKey;
}

void addSealKeys(sqlite3* db) {
  if (integerOf(db, "SELECT count(*) FROM pragma_index_list('transactions') WHERE \"unique\" = 1") == 0)
    execSql(db, "CREATE UNIQUE INDEX transactions_flow_id ON transactions(flow_id)");
  if (!hasRandomKeys(db)) execSql(db, "CREATE INDEX IF NOT EXISTS links_key ON links(kind, value, tx)");
}

bool hasRandomKeys(sqlite3* db) {
  return integerOf(db, "SELECT count(*) FROM pragma_index_list('links') WHERE origin = 'pk'") > 0;
}

void prepareSqliteSchema(sqlite3* db) {
  // One process upgrades; another that opens the file meanwhile waits for it.
  execSql(db, "BEGIN IMMEDIATE");
  try {
    int64_t version = integerOf(db, "PRAGMA user_version");
    if (version > kSqliteSchemaVersion)
      throw std::runtime_error("the store has layout " + std::to_string(version) + ", newer than this program's " +
                               std::to_string(kSqliteSchemaVersion));
    const bool empty = integerOf(db, "SELECT count(*) FROM sqlite_master WHERE name = 'events'") == 0;
    if (version == 0 && empty) {
      createSqliteTables(db);
    } else {
      if (version < 1) {
        execSql(db, kLayout0);
        execSql(db, kUpgrade1);
        fillTransactions(db);
      }
      if (version < 2) upgradeToV2(db);
      if (version < 3) execSql(db, kBadFramesDropped);
      // Its rows keep the forms of layout 3 (block_rows.h): the file stays at 3.
      if (version < 3) execSql(db, "PRAGMA user_version=3");
    }
    execSql(db, "COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace trelmon::tt
