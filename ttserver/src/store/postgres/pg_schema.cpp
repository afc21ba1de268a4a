// The schema and its upgrades.
//
// Version 5: day_summaries, where a server that takes events stores each closed
// day's flow digests for every reader (pg_stored_summaries.h). Servers of version 4
// would drop days without their summaries, so they refuse this schema.
//
// Version 4: late_writes, where a batch that writes a day long closed leaves a row,
// so that the flows page knows which of its day summaries went stale
// (pg_day_summaries.h). Servers of version 3 would write without those rows, so they
// refuse this schema.
//
// Version 3: events, transactions and links are partitioned by time into UTC days
// (pg_partitions.h), so that what ingest indexes is bounded by a day and retention
// drops whole days. A transaction is kept as shares, one row per batch and day that
// stored events of it (append only, so servers sharing the database never update one
// row); a reader folds the shares of a FlowID into its summary. links holds each
// identifier's first appearance in each transaction, per batch and day. Bad frames
// name the session of their connection.
#include "store/postgres/pg_schema.h"

#include <chrono>
#include <set>
#include <stdexcept>
#include <vector>

#include "store/postgres/pg_batch.h"
#include "store/postgres/pg_operations.h"
#include "store/postgres/pg_partitions.h"

namespace trelmon::tt::pg {
namespace {

// 0 -> 1: the first schema (one events table).
const char* const kVersion1 = R"(
CREATE TABLE events(
  id bigserial PRIMARY KEY,
  session_id bytea NOT NULL, seq bigint NOT NULL,
  flow_id bytea NOT NULL, type integer NOT NULL, seconds bigint NOT NULL, fraction bigint NOT NULL,
  blocked integer NOT NULL, h_caller integer NOT NULL, v_caller integer NOT NULL,
  transaction_id bytea, h_link bytea, v_link bytea, lists bytea NOT NULL,
  message_id bytea, zkmbid bytea, sfid bytea,
  CONSTRAINT events_once UNIQUE (session_id, seq));
CREATE INDEX events_flow ON events(flow_id, seconds, fraction, id);
CREATE INDEX events_message_id ON events(message_id, seconds, fraction, id) WHERE message_id IS NOT NULL;
CREATE INDEX events_zkmbid ON events(zkmbid, seconds, fraction, id) WHERE zkmbid IS NOT NULL;
CREATE INDEX events_sfid ON events(sfid, seconds, fraction, id) WHERE sfid IS NOT NULL;
CREATE TABLE sessions(id bytea PRIMARY KEY, last_seq bigint NOT NULL);
CREATE TABLE bad_frames(id bigserial PRIMARY KEY, at bigint NOT NULL, peer text NOT NULL, reason text NOT NULL);
)";

// 1 -> 2: only the newest bad frames are kept; this row counts the ones let go.
const char* const kVersion2 = R"(
CREATE TABLE bad_frames_dropped(only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row), count bigint NOT NULL);
INSERT INTO bad_frames_dropped(count) VALUES(0);
)";

// 2 -> 3, first: the old events table steps aside (its ids go on from the same
// sequence), the partitioned tables come, and bad frames name their session.
const char* const kVersion3Tables = R"(
ALTER TABLE events RENAME TO events_v2;
ALTER TABLE events_v2 RENAME CONSTRAINT events_once TO events_v2_once;
ALTER INDEX events_flow RENAME TO events_v2_flow;
ALTER SEQUENCE events_id_seq OWNED BY NONE;
CREATE TABLE events(
  id bigint NOT NULL DEFAULT nextval('events_id_seq'), session_id bytea NOT NULL, seq bigint NOT NULL,
  flow_id bytea NOT NULL, type integer NOT NULL, seconds bigint NOT NULL, fraction bigint NOT NULL,
  blocked integer NOT NULL, h_caller integer NOT NULL, v_caller integer NOT NULL,
  transaction_id bytea, h_link bytea, v_link bytea, lists bytea NOT NULL,
  CONSTRAINT events_once UNIQUE (session_id, seq, seconds)) PARTITION BY RANGE (seconds);
CREATE INDEX events_flow ON events(flow_id, seconds, fraction, id);
CREATE SEQUENCE transaction_shares;
CREATE TABLE transactions(
  share bigint NOT NULL DEFAULT nextval('transaction_shares'), flow_id bytea NOT NULL, session_id bytea,
  first_seconds bigint NOT NULL, first_fraction bigint NOT NULL, last_seconds bigint NOT NULL,
  last_fraction bigint NOT NULL, event_count bigint NOT NULL, ended boolean NOT NULL, flow_name bytea,
  execution_group bytea, server bytea, component bytea, queue_manager bytea, received_ms bigint NOT NULL)
  PARTITION BY RANGE (first_seconds);
CREATE INDEX transactions_flow ON transactions(flow_id);
CREATE INDEX transactions_newest ON transactions(first_seconds);
CREATE TABLE links(
  kind smallint NOT NULL, value bytea NOT NULL, flow_id bytea NOT NULL, seconds bigint NOT NULL,
  fraction bigint NOT NULL, event_id bigint NOT NULL) PARTITION BY RANGE (seconds);
CREATE INDEX links_value ON links(kind, value, flow_id);
ALTER TABLE bad_frames ADD COLUMN session bytea, ADD COLUMN at_ms bigint;
UPDATE bad_frames SET at_ms = at * 1000;
CREATE INDEX bad_frames_session ON bad_frames(session, at_ms) WHERE session IS NOT NULL;
)";

// 3 -> 4: the rows of late writes, by day.
const char* const kVersion4 = R"(
CREATE TABLE late_writes(id bigserial PRIMARY KEY, day bigint NOT NULL);
CREATE INDEX late_writes_day ON late_writes(day, id);
)";

// 4 -> 5: a closed day's summary, one row per day: the stamps it was worked out at
// (pg_day_fold.h) and its digests in the stored form that form names
// (pg_summary_codec.h).
const char* const kVersion5 = R"(
CREATE TABLE day_summaries(
  day bigint PRIMARY KEY, late_stamp text NOT NULL, bad_stamp text NOT NULL, has_open boolean NOT NULL,
  form integer NOT NULL, digests bytea NOT NULL, made_ms bigint NOT NULL);
)";

// The newest event is read from the top of this index (for /metrics). Added to a
// version 3 schema where missing, without a new version: servers that do not know it
// share the database as before. Built once, at the first start that finds it missing.
const char* const kNewestEventIndex = R"(
DO $$ BEGIN
  IF to_regclass('transactions_last') IS NULL THEN
    CREATE INDEX transactions_last ON transactions(last_seconds, last_fraction);
  END IF;
END $$
)";

// The old events are read in this many rows at a time.
constexpr int kUpgradeRows = 8192;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t countOf(Connection& c, const char* sql) { return c.run(sql, {}, true).integer(0, 0); }

// Every old event is written as a new batch is, keeping its id, so the transactions'
// shares and the links are made as ingest makes them.
void copyVersion2Events(Connection& c) {
  std::set<int64_t> days;
  c.eachRow("SELECT DISTINCT seconds / 86400 FROM events_v2", {},
            [&](const Result& r, int i) { days.insert(r.integer(i, 0)); });
  for (int64_t day : days) c.exec(createPartitionsSql(day));
  c.exec("DECLARE events_v2_rows NO SCROLL CURSOR FOR SELECT id, session_id, seq, type, seconds, fraction, "
         "blocked, h_caller, v_caller, transaction_id, h_link, v_link, lists FROM events_v2 ORDER BY id");
  const int64_t receivedMs = nowMs();
  const std::string fetch = "FETCH FORWARD " + std::to_string(kUpgradeRows) + " FROM events_v2_rows";
  for (;;) {
    Result r = c.run(fetch, {}, true);
    std::vector<IncomingEvent> events(static_cast<size_t>(r.rows()));
    std::vector<StagedEvent> staged(events.size());
    for (int i = 0; i < r.rows(); ++i) {
      IncomingEvent& in = events[static_cast<size_t>(i)];
      in.session = sessionOf(r.bytes(i, 1));
      in.seq = static_cast<uint64_t>(r.integer(i, 2));
      eventFieldsOfRow(r, i, 3, in.event);
      staged[static_cast<size_t>(i)] = StagedEvent{&in, r.integer(i, 0)};
    }
    writeBatch(c, staged, receivedMs);
    if (r.rows() < kUpgradeRows) break;
  }
  c.exec("CLOSE events_v2_rows");
  const int64_t before = countOf(c, "SELECT count(*) FROM events_v2");
  const int64_t after = countOf(c, "SELECT count(*) FROM events");
  if (before != after)
    throw std::runtime_error("upgrade would keep " + std::to_string(after) + " of " + std::to_string(before) +
                             " events; the database is left as it was");
  c.exec("DROP TABLE events_v2");
}

// Taken while the schema is checked and upgraded, so servers starting together take
// turns ("ttsv" in ASCII).
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(1953789302)";

int versionOf(Connection& c) {
  Result r = c.run("SELECT max(version) FROM ttserver_schema", {}, true);
  return r.null(0, 0) ? 0 : static_cast<int>(r.integer(0, 0));
}

std::runtime_error newer(const std::string& describe, int version) {
  return std::runtime_error("the database " + describe + " has schema version " + std::to_string(version) +
                            ", newer than this ttserver knows (up to " + std::to_string(kSchemaVersion) +
                            "); use a newer ttserver");
}

}  // namespace

void prepareSchema(Connection& c, const std::string& describe) {
  c.exec("BEGIN");
  c.exec(kSchemaLock);
  c.exec("CREATE TABLE IF NOT EXISTS ttserver_schema(version integer NOT NULL)");
  const int version = versionOf(c);
  if (version > kSchemaVersion) {
    c.abandon();
    throw newer(describe, version);
  }
  if (version < 1) c.exec(kVersion1);
  if (version < 2) c.exec(kVersion2);
  if (version < 3) {
    c.exec(kVersion3Tables);
    copyVersion2Events(c);
  }
  if (version < 4) c.exec(kVersion4);
  if (version < 5) c.exec(kVersion5);
  c.exec(kNewestEventIndex);
  if (version < kSchemaVersion) {
    c.exec("DELETE FROM ttserver_schema");
    c.run("INSERT INTO ttserver_schema(version) VALUES($1::integer)", {{std::to_string(kSchemaVersion)}}, false);
  }
  c.exec("COMMIT");
}

void checkSchema(Connection& c, const std::string& describe) {
  Result t = c.run("SELECT to_regclass('ttserver_schema') IS NOT NULL", {}, false);
  if (PQgetvalue(t.get(), 0, 0)[0] != 't')
    throw std::runtime_error("the database " + describe + " holds no ttserver store");
  const int version = versionOf(c);
  if (version > kSchemaVersion) throw newer(describe, version);
  if (version < kSchemaVersion)
    throw std::runtime_error("the database " + describe + " has the older schema version " +
                             std::to_string(version) + "; a ttserver that takes events upgrades it");
}

}  // namespace trelmon::tt::pg
