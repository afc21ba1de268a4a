// A block's summary: computed from its transaction rows, written into its tables at
// the seal, read back by every reader.
#include "store/sqlite/block_summary.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "store/sqlite/block_catalogue.h"
#include "store/sqlite/late_rows.h"
#include "store/sqlite/sqlite_block.h"
#include "store/sqlite/sqlite_statement.h"

namespace trelmon::tt {
namespace {

// A transaction's columns in a summary table, in the order summaryRow reads them.
const char* const kTransactionColumns =
    "flow_id BLOB NOT NULL PRIMARY KEY, flow_name BLOB NOT NULL, execution_group BLOB, server BLOB, "
    "component BLOB, queue_manager BLOB, first_seconds INTEGER NOT NULL, first_fraction INTEGER NOT NULL, "
    "last_seconds INTEGER NOT NULL, last_fraction INTEGER NOT NULL, event_count INTEGER NOT NULL, "
    "ended INTEGER NOT NULL, errors INTEGER NOT NULL";
const char* const kTransactionNames =
    "flow_id, flow_name, execution_group, server, component, queue_manager, first_seconds, first_fraction, "
    "last_seconds, last_fraction, event_count, ended, errors";

// Builds the DDL for the six summary tables a sealed block carries. summary_slowest and
// summary_edges share the transaction column set, so writeTransactions and readTransactions serve
// both. The tables are WITHOUT ROWID on their primary keys, so each table holds a flow id at most
// once, and summary_taken holds a (block, flow id) pair at most once.
std::string summaryTables() {
  return std::string(
             "CREATE TABLE summary_flows(name BLOB NOT NULL PRIMARY KEY, transactions INTEGER NOT NULL, "
             "open INTEGER NOT NULL, failed INTEGER NOT NULL, first_start_ms REAL NOT NULL, "
             "last_start_ms REAL NOT NULL, min_ms REAL NOT NULL, max_ms REAL NOT NULL) WITHOUT ROWID;\n"
             "CREATE TABLE summary_durations(name BLOB NOT NULL, bucket INTEGER NOT NULL, "
             "transactions INTEGER NOT NULL, PRIMARY KEY(name, bucket)) WITHOUT ROWID;\n"
             "CREATE TABLE summary_minutes(name BLOB NOT NULL, minute INTEGER NOT NULL, "
             "transactions INTEGER NOT NULL, total_ms REAL NOT NULL, max_ms REAL NOT NULL, "
             "PRIMARY KEY(name, minute)) WITHOUT ROWID;\n"
             "CREATE TABLE summary_slowest(") +
         kTransactionColumns + ") WITHOUT ROWID;\nCREATE TABLE summary_edges(" + kTransactionColumns +
         ") WITHOUT ROWID;\n"
         "CREATE TABLE summary_taken(block INTEGER NOT NULL, flow_id BLOB NOT NULL, "
         "PRIMARY KEY(block, flow_id)) WITHOUT ROWID;\n";
}

// Binds parameters 1 to 13 in kTransactionNames order. The unsigned counts are cast to int64
// because SQLite stores signed integers, and ended is stored as 0 or 1.
void bindTransaction(Statement& s, const TransactionSummary& t) {
  s.blob(1, t.flowId);
  s.blob(2, t.flowName);
  s.blob(3, t.executionGroup);
  s.blob(4, t.server);
  s.blob(5, t.component);
  s.blob(6, t.queueManager);
  sqlite3_bind_int64(s.get(), 7, t.firstSeconds);
  sqlite3_bind_int64(s.get(), 8, t.firstFraction);
  sqlite3_bind_int64(s.get(), 9, t.lastSeconds);
  sqlite3_bind_int64(s.get(), 10, t.lastFraction);
  sqlite3_bind_int64(s.get(), 11, static_cast<int64_t>(t.eventCount));
  sqlite3_bind_int(s.get(), 12, t.ended ? 1 : 0);
  sqlite3_bind_int64(s.get(), 13, static_cast<int64_t>(t.errors));
}

// Prepares one INSERT for the table and steps it once per summary. An empty list writes no rows.
// writeBlockSummary calls this once per flow for summary_slowest, so that table collects every
// flow's slowest transactions.
void writeTransactions(sqlite3* db, const char* table, const std::vector<TransactionSummary>& list) {
  Statement s(db, (std::string("INSERT INTO ") + table + "(" + kTransactionNames +
                   ") VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)").c_str());
  for (const TransactionSummary& t : list) {
    bindTransaction(s, t);
    s.step();
  }
}

// Selects kTransactionNames so that summaryRow sees the columns in the order it reads them. The
// SELECT has no ORDER BY, so callers that need an order sort the result themselves.
std::vector<TransactionSummary> readTransactions(sqlite3* db, const char* table) {
  Statement s(db, (std::string("SELECT ") + kTransactionNames + " FROM " + table).c_str());
  std::vector<TransactionSummary> out;
  while (s.next()) out.push_back(summaryRow(s));
  return out;
}

double real(Statement& s, int i) { return sqlite3_column_double(s.get(), i); }

// Counts sqlite_master rows of type 'table' with the given name. readBlockSummary uses this to
// tell a block with no stored summary from one without a summary_taken table.
bool hasTable(sqlite3* db, const char* name) {
  Statement s(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  sqlite3_bind_text(s.get(), 1, name, -1, SQLITE_STATIC);
  return s.stepForInteger() > 0;
}

}  // namespace

// Walks every transaction row of the block once. Rows are split between two places. A transaction
// that has not ended, or whose flow id was already an edge of an earlier block, may have rows in
// other blocks, so it goes to edges to be merged at read time. Every other transaction is folded
// into its flow's digest. Example: flow id "a" ended here but is in edgesBefore, so "a" lands in
// edges and no digest is changed.
BlockSummary summarizeBlock(sqlite3* db, const EdgeIds& edgesBefore) {
  BlockSummary out;
  Statement s(db, kSummaryColumns);
  while (s.next()) {
    TransactionSummary t = summaryRow(s);
    if (!t.ended || edgesBefore.count(t.flowId) > 0) {
      out.edges.push_back(std::move(t));
      continue;
    }
    FlowDigest& d = out.flows[t.flowName];
    d.name = t.flowName;
    d.add(t);
  }
  return out;
}

// Works incrementally across calls. whole_ keeps the digests of every transaction already folded
// in, lastKey_ keeps the highest tx key seen (column 13), and edges_ keeps the keys that were
// edges last time. Each call re-reads only those edge keys and the rows with a larger key.
// Example: the first call sees tx 1..10 with tx 7 open, giving edges_={7} and lastKey_=10. The
// next call re-reads tx 7, which has now ended, folds it into whole_, and then reads from tx 11
// on.
BlockSummary HeadSummary::refresh(sqlite3* db, const EdgeIds& edgesBefore) {
  BlockSummary out;
  std::set<int64_t> edges;
  auto take = [&](Statement& s) {
    TransactionSummary t = summaryRow(s);
    const int64_t key = s.integer(13);
    lastKey_ = std::max(lastKey_, key);
    if (!t.ended || edgesBefore.count(t.flowId) > 0) {
      edges.insert(key);
      out.edges.push_back(std::move(t));
      return;
    }
    FlowDigest& d = whole_[t.flowName];
    d.name = t.flowName;
    d.add(t);
  };
  // Runs once per former edge key. A key whose row no longer matches is simply not taken again.
  Statement again(db, (std::string(kSummaryColumns) + " WHERE t.tx = ?1").c_str());
  for (int64_t key : edges_) {
    sqlite3_bind_int64(again.get(), 1, key);
    if (again.next()) take(again);
    // Resets the statement so that it can run again with the next key bound.
    sqlite3_reset(again.get());
  }
  Statement added(db, (std::string(kSummaryColumns) + " WHERE t.tx > ?1 ORDER BY t.tx").c_str());
  // lastKey_ is bound only after the edge loop. Former edges have keys no larger than lastKey_, so
  // re-reading them cannot move the bound.
  sqlite3_bind_int64(added.get(), 1, lastKey_);
  while (added.next()) take(added);
  // Replaces edges_ rather than adding to it, so a transaction that ended and is no edge of an
  // earlier block leaves the re-read set for good.
  edges_ = std::move(edges);
  // Copies whole_, so the returned summary shares no digests with the kept state.
  out.flows = whole_;
  return out;
}

// Returns nullopt when the block holds no summary_flows table, and callers then compute the
// summary from the rows. The flow digests are rebuilt from summary_flows, summary_durations,
// summary_minutes and summary_slowest, followed by the edges and the taken rows.
std::optional<BlockSummary> readBlockSummary(sqlite3* db) {
  if (!hasTable(db, "summary_flows")) return std::nullopt;
  BlockSummary out;
  {
    Statement s(db, "SELECT name, transactions, open, failed, first_start_ms, last_start_ms FROM summary_flows");
    while (s.next()) {
      FlowDigest& d = out.flows[s.column(0)];
      d.name = s.column(0);
      d.transactions = static_cast<uint64_t>(s.integer(1));
      d.open = static_cast<uint64_t>(s.integer(2));
      d.failed = static_cast<uint64_t>(s.integer(3));
      d.firstStartMs = real(s, 4);
      d.lastStartMs = real(s, 5);
    }
  }
  {
    // Makes a second pass over summary_flows that pairs each flow's min and max with its bucket
    // counts. This lets DurationSketch::fromParts rebuild the sketch.
    Statement range(db, "SELECT name, min_ms, max_ms FROM summary_flows");
    Statement buckets(db, "SELECT bucket, transactions FROM summary_durations WHERE name = ?1");
    while (range.next()) {
      const std::string name = range.column(0);
      std::map<int32_t, uint64_t> counts;
      buckets.blob(1, name);
      while (buckets.next())
        counts[static_cast<int32_t>(buckets.integer(0))] = static_cast<uint64_t>(buckets.integer(1));
      out.flows[name].durations = DurationSketch::fromParts(std::move(counts), real(range, 1), real(range, 2));
    }
  }
  {
    Statement s(db, "SELECT name, minute, transactions, total_ms, max_ms FROM summary_minutes");
    while (s.next()) {
      // operator[] creates a flow entry for any name found here, even one that has no
      // summary_flows row.
      FlowMinute& m = out.flows[s.column(0)].minutes[s.integer(1)];
      m.transactions = static_cast<uint64_t>(s.integer(2));
      m.totalMs = real(s, 3);
      m.maxMs = real(s, 4);
    }
  }
  for (TransactionSummary& t : readTransactions(db, "summary_slowest"))
    out.flows[t.flowName].slowest.push_back(std::move(t));
  for (auto& entry : out.flows) {
    // Restores the slowerThan order, because the SELECT returns rows in no stated order.
    std::sort(entry.second.slowest.begin(), entry.second.slowest.end(), slowerThan);
    // Each flow's transaction count must equal the number of durations in its sketch; otherwise
    // the summary is rejected. summarizeSealedBlock catches this and leaves the block out.
    if (entry.second.transactions != entry.second.durations.count())
      throw std::runtime_error("the block's summary of a flow does not add up");
  }
  out.edges = readTransactions(db, "summary_edges");
  // When summary_taken is absent, takenKnown stays false and taken stays empty.
  out.takenKnown = hasTable(db, "summary_taken");
  if (out.takenKnown) {
    Statement s(db, "SELECT block, flow_id FROM summary_taken");
    while (s.next()) out.taken[static_cast<uint64_t>(s.integer(0))].insert(s.column(1));
  }
  return out;
}

void writeBlockSummary(sqlite3* db, const BlockSummary& summary) {
  // All writes happen in one IMMEDIATE transaction. A failure anywhere rolls back the drops as
  // well, so the block keeps whatever summary it had before, or none.
  execSql(db, "BEGIN IMMEDIATE");
  try {
    // A seal done again after a kill starts from a block that may hold its summary.
    execSql(db,
            "DROP TABLE IF EXISTS summary_flows; DROP TABLE IF EXISTS summary_durations; "
            "DROP TABLE IF EXISTS summary_minutes; DROP TABLE IF EXISTS summary_slowest; "
            "DROP TABLE IF EXISTS summary_edges; DROP TABLE IF EXISTS summary_taken;");
    execSql(db, summaryTables().c_str());
    Statement flow(db, "INSERT INTO summary_flows VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    Statement bucket(db, "INSERT INTO summary_durations VALUES(?1, ?2, ?3)");
    Statement minute(db, "INSERT INTO summary_minutes VALUES(?1, ?2, ?3, ?4, ?5)");
    for (const auto& [name, d] : summary.flows) {
      flow.blob(1, name);
      sqlite3_bind_int64(flow.get(), 2, static_cast<int64_t>(d.transactions));
      sqlite3_bind_int64(flow.get(), 3, static_cast<int64_t>(d.open));
      sqlite3_bind_int64(flow.get(), 4, static_cast<int64_t>(d.failed));
      sqlite3_bind_double(flow.get(), 5, d.firstStartMs);
      sqlite3_bind_double(flow.get(), 6, d.lastStartMs);
      // The sketch's min and max are stored on the flow row. readBlockSummary reads them back in
      // its second pass.
      sqlite3_bind_double(flow.get(), 7, d.durations.min());
      sqlite3_bind_double(flow.get(), 8, d.durations.max());
      flow.step();
      for (const auto& [b, n] : d.durations.buckets()) {
        bucket.blob(1, name);
        sqlite3_bind_int64(bucket.get(), 2, b);
        sqlite3_bind_int64(bucket.get(), 3, static_cast<int64_t>(n));
        bucket.step();
      }
      for (const auto& [m, figures] : d.minutes) {
        minute.blob(1, name);
        sqlite3_bind_int64(minute.get(), 2, m);
        sqlite3_bind_int64(minute.get(), 3, static_cast<int64_t>(figures.transactions));
        sqlite3_bind_double(minute.get(), 4, figures.totalMs);
        sqlite3_bind_double(minute.get(), 5, figures.maxMs);
        minute.step();
      }
      writeTransactions(db, "summary_slowest", d.slowest);
    }
    writeTransactions(db, "summary_edges", summary.edges);
    Statement taken(db, "INSERT INTO summary_taken VALUES(?1, ?2)");
    for (const auto& [block, flowIds] : summary.taken) {
      for (const std::string& flowId : flowIds) {
        sqlite3_bind_int64(taken.get(), 1, static_cast<int64_t>(block));
        taken.blob(2, flowId);
        taken.step();
      }
    }
    execSql(db, "COMMIT");
  } catch (...) {
    // Uses sqlite3_exec and ignores the result, so a failed ROLLBACK cannot replace the exception
    // being rethrown.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Gathers the edge flow ids of every block before this one, using each block's stored summary or a
// summary computed from its rows. It then summarizes this block against those ids and records
// which earlier blocks hold rows of this block's new edges.
void summarizeSealedBlock(sqlite3* db, const std::string& dir, uint64_t number) {
  EdgeIds edges;
  // earlier keeps raw pointers to these blocks, so the blocks must stay open until blocksHolding
  // has run.
  std::vector<std::unique_ptr<SqliteBlock>> open;  // kept for the lookup of the rows taken
  std::vector<EarlierBlock> earlier;
  for (const BlockEntry& b : readCatalogue(dir).blocks) {
    // Stops at the first entry numbered number or later, which relies on the catalogue listing
    // blocks oldest first.
    if (b.number >= number) break;
    const std::string path = dir + "/" + blockFileName(b.number);
    try {
      std::unique_ptr<SqliteBlock> block = openSqliteBlock(path, StoreAccess::ReadOnly);
      std::optional<BlockSummary> s = readBlockSummary(block->handle());
      // An earlier block without a stored summary is summarized against the edges gathered so far.
      // That matches how it would be summarized when sealed.
      if (!s) s = summarizeBlock(block->handle(), edges);
      for (const TransactionSummary& t : s->edges) edges.insert(t.flowId);
      earlier.push_back({b.number, block.get(), b.state == BlockState::Sealed});
      open.push_back(std::move(block));
    } catch (const std::exception& e) {
      // Left out of reads too (a damaged block): its rows are no one's edges.
      std::fprintf(stderr, "ttserver: block %s is left out of the summary of block %s: %s\n",
                   blockFileName(b.number).c_str(), blockFileName(number).c_str(), e.what());
    }
  }
  BlockSummary summary = summarizeBlock(db, edges);
  // freshEdges are computed from this block's edges and the edges gathered before it.
  // summary.taken maps each earlier block to the flow ids blocksHolding finds there.
  summary.taken = blocksHolding(earlier, freshEdges(summary, edges));
  // Marks taken as known, so the summary_taken table is written and later reads treat it as
  // present.
  summary.takenKnown = true;
  writeBlockSummary(db, summary);
}

}  // namespace trelmon::tt
