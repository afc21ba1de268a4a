// One block of the embedded store: events, transactions, link identifiers, session
// marks and bad frames in one SQLite file (WAL while it is the head). The layout is
// described in sqlite_schema.cpp.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "store/common/row_assembly.h"
#include "store/sqlite/block_rows.h"
#include "store/sqlite/head_flow_index.h"
#include "store/sqlite/sqlite_block.h"
#include "store/sqlite/sqlite_operations.h"
#include "store/sqlite/sqlite_schema.h"
#include "store/sqlite/sqlite_statement.h"
#include "store/sqlite/transaction_rollup.h"
#include "ttstore/store.h"

namespace trelmon::tt {

// The summary columns of a transaction row, with its error count: malformed frames
// from the session that sent it, recorded after its first event arrived and before its
// last one did (or at any time after, while its end has not arrived). Its key last.
const char* const kSummaryColumns = R"(
SELECT t.flow_id, t.flow_name, t.execution_group, t.server, t.component, t.queue_manager,
  t.first_seconds, t.first_fraction, t.last_seconds, t.last_fraction, t.event_count, t.ended,
  (SELECT count(*) FROM bad_frames b WHERE t.session IS NOT NULL AND b.session = t.session
     AND b.at_ms >= t.received_first AND (t.ended = 0 OR b.at_ms <= t.received_last)),
  t.tx
FROM transactions t
)";

namespace {

// What the flows page reads of each transaction: its key, name and times, its count,
// its end and its errors (as in kSummaryColumns). The errors are counted only for the
// few sessions with bad frames (the IN list is made once per query), which spares
// every other transaction a look into bad_frames.
const char* const kTimesColumns = R"(
SELECT t.flow_id, t.flow_name, t.first_seconds, t.first_fraction, t.last_seconds, t.last_fraction,
  t.event_count, t.ended,
  CASE WHEN t.session IN (SELECT session FROM bad_frames WHERE session IS NOT NULL) THEN
    (SELECT count(*) FROM bad_frames b WHERE b.session = t.session
       AND b.at_ms >= t.received_first AND (t.ended = 0 OR b.at_ms <= t.received_last))
  ELSE 0 END
FROM transactions t
)";

// A blob column into out, reusing its memory.
void columnInto(Statement& s, int i, std::string& out) {
  const void* p = sqlite3_column_blob(s.get(), i);
  out.assign(p != nullptr ? static_cast<const char*>(p) : "", static_cast<size_t>(sqlite3_column_bytes(s.get(), i)));
}

// Events and links go in statements of this many rows (the rest one by one): a
// statement's fixed cost is then shared by many rows.
constexpr int kRowsPerInsert = 32;
constexpr int kEventColumns = 12, kLinkColumns = 6;

// A new transaction's row under the key the batch chose (?15); the writer knows the
// FlowID has no row yet.
const char* const kInsertTransaction = R"(
INSERT INTO transactions(flow_id, flow_name, execution_group, server, component, queue_manager,
  first_seconds, first_fraction, last_seconds, last_fraction, event_count, ended, session,
  received_first, received_last, tx)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14, ?15)
)";
// A batch's share added to an existing row: the names come from the first event that
// carried them; times widen; counts add up.
const char* const kUpdateTransaction = R"(
UPDATE transactions SET
  flow_name = coalesce(flow_name, ?2), execution_group = coalesce(execution_group, ?3),
  server = coalesce(server, ?4), component = coalesce(component, ?5), queue_manager = coalesce(queue_manager, ?6),
  first_fraction = CASE WHEN ?7 < first_seconds OR (?7 = first_seconds AND ?8 < first_fraction)
    THEN ?8 ELSE first_fraction END,
  first_seconds = min(first_seconds, ?7),
  last_fraction = CASE WHEN ?9 > last_seconds OR (?9 = last_seconds AND ?10 > last_fraction)
    THEN ?10 ELSE last_fraction END,
  last_seconds = max(last_seconds, ?9),
  event_count = event_count + ?11, ended = max(ended, ?12), session = coalesce(session, ?13),
  received_last = ?14
WHERE tx = ?15
)";

// rows rows of n parameters each: "(?,?),(?,?)".
std::string valueRows(int rows, int n) {
  std::string row = "(?";
  for (int i = 1; i < n; ++i) row += ",?";
  row += ")";
  std::string out = row;
  for (int r = 1; r < rows; ++r) out += "," + row;
  return out;
}

std::string insertEventsSql(int rows) {
  return "INSERT INTO events(id,tx,type,seconds,fraction,blocked,h_caller,v_caller,transaction_id,h_link,v_link,"
         "lists) VALUES" + valueRows(rows, kEventColumns);
}

// An identifier's first appearance in its transaction. A head of this version takes
// a row per batch that carries it (the seal keeps the first); a block keyed by
// identifier (a head of an earlier version) keeps one, moved by a later batch's
// earlier event.
std::string insertLinksSql(int rows, bool keyed) {
  const std::string insert = "INSERT INTO links(kind, value, tx, first_seconds, first_fraction, first_id) VALUES" +
                             valueRows(rows, kLinkColumns);
  if (!keyed) return insert;
  return insert + R"(
ON CONFLICT(kind, value, tx) DO UPDATE SET
  first_seconds = excluded.first_seconds, first_fraction = excluded.first_fraction, first_id = excluded.first_id
WHERE excluded.first_seconds < first_seconds OR
  (excluded.first_seconds = first_seconds AND excluded.first_fraction < first_fraction))";
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

// One identifier carried by a stored event of the batch (views into the batch).
struct LinkSeen {
  int kind;  // index into kLinkKinds
  std::string_view value;
  int64_t tx;
  uint32_t seconds, fraction;
  int64_t id;
  auto key() const { return std::tie(kind, value, tx, seconds, fraction, id); }
};

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

class SqliteStore final : public SqliteBlock {
 public:
  SqliteStore(const std::string& path, StoreAccess access) : path_(path) {
    const bool reader = access == StoreAccess::ReadOnly;
    // A reader never makes a file (SQLite would make an empty one for a mistyped path).
    std::error_code ec;
    if (reader && !std::filesystem::exists(path, ec))
      throw std::runtime_error("no store at " + path + (ec ? ": " + ec.message() : ""));
    sqlite3* opened = nullptr;
    const int mode = reader ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &opened, mode | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(opened);  // closed on every way out, a throw below included
    if (rc != SQLITE_OK)
      throw std::runtime_error("cannot open " + path + ": " +
                               (opened != nullptr ? sqlite3_errmsg(opened) : "out of memory"));
    sqlite3_busy_timeout(db(), 10000);
    if (reader) {
      checkSqliteLayout(db(), path);
    } else {
      // WAL with NORMAL sync: a commit survives the end of the process (also a kill).
      execSql(db(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
      // A checkpoint (two fsyncs, the writer waits) every 10000 pages rather than every
      // 1000 writes each hot page back far less often; the WAL stays under about 40 MiB
      // plus one commit. The page cache (16 MiB) holds the indexes' hot pages.
      execSql(db(), "PRAGMA wal_autocheckpoint=10000; PRAGMA cache_size=-16384;");
      prepareSqliteSchema(db());
    }
    // A reader reads no table before it is asked (check must get to its check).
    if (!reader) loadMarks();
    layout_ = storedLayout(db());
  }

  ~SqliteStore() override {
    if (publishedFlows_) withdrawHeadFlows(path_);
    sqlite3_blob_close(filter_);
  }

  // "None" is kept as well: a block gains its filter only while it is sealed, and a
  // store instance opens a block again once the catalogue says it is sealed.
  bool mayHold(FilterKey kind, std::string_view value) override {
    if (!filterLooked_) {
      filter_ = openBlockFilter(db());
      filterLooked_ = true;
    }
    return filter_ == nullptr || blobMayHold(filter_, kind, value);
  }

  std::string describe() const override { return "sqlite:" + path_; }
  sqlite3* handle() override { return db(); }
  int layout() override { return layout_; }
  // The file and its write-ahead log, as they take room on disk.
  std::optional<uint64_t> sizeBytes() override {
    std::error_code ec;
    uint64_t bytes = std::filesystem::file_size(path_, ec);
    if (ec) return std::nullopt;
    uint64_t wal = std::filesystem::file_size(path_ + "-wal", ec);
    return ec ? bytes : bytes + wal;
  }
  std::map<SessionId, uint64_t> sessionMarks() override {
    if (!marksLoaded_) loadMarks();
    return marks_;
  }

  InsertResult insertBatch(const std::vector<IncomingEvent>& events) override {
    if (!insertEvent_) prepareWrites();
    InsertResult result;
    // The marks of the batch's sessions only: copying every session's mark per batch
    // would cost more the longer the store lives.
    std::map<SessionId, uint64_t> marks;
    for (const IncomingEvent& in : events) {
      auto it = marks_.find(in.session);
      marks.emplace(in.session, it == marks_.end() ? 0 : it->second);
    }
    // Which events are stored (the next in line of their session), and each one's
    // share of its transaction.
    stored_.clear();
    shares_.clear();
    shareOf_.clear();
    for (const IncomingEvent& in : events) {
      uint64_t& mark = marks[in.session];
      if (!isNextInLine(mark, in.seq, result)) continue;
      mark = in.seq;
      const std::string_view flow = flowIdView(in.event);
      auto [it, added] = shareOf_.try_emplace(flow, shares_.size());
      if (added) shares_.emplace_back();
      addToShare(shares_[it->second], flow, in);
      stored_.push_back(Stored{&in, it->second});
    }
    // The write lock from the start: the batch reads the highest keys, then uses the
    // next ones.
    execSql(db(), "BEGIN IMMEDIATE");
    try {
      writeBatch(marks);
      execSql(db(), "COMMIT");
    } catch (...) {
      sqlite3_exec(db(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    // Known only once their rows are committed.
    flows_->add(newFlows_);
    for (size_t i = 0; i < shares_.size(); ++i)
      if (shares_[i].s.ended) endedTx_.insert(txOfShare_[i]);
    if (endedChanged_) flows_->noteEndedChanged();
    result.stored = stored_.size();
    for (const auto& [sid, mark] : marks) marks_[sid] = mark;
    result.marks = std::move(marks);
    return result;
  }

  void recordBadFrame(const std::string& peer, const std::string& reason) override {
    insertBadFrame(nullptr, peer, reason);
  }
  void recordSessionBadFrame(const SessionId& session, const std::string& peer,
                             const std::string& reason) override {
    insertBadFrame(&session, peer, reason);
  }

  uint64_t badFrameCount() override {
    return static_cast<uint64_t>(
        Statement(db(), "SELECT (SELECT count(*) FROM bad_frames) + (SELECT count FROM bad_frames_dropped)")
            .stepForInteger());
  }

  // Row ids rise with every row, so the oldest rows are those below the newest id less
  // keep: a range of the primary key, cheap however many rows there are.
  void keepNewestBadFrames(uint64_t keep) override {
    execSql(db(), "BEGIN IMMEDIATE");
    try {
      Statement trim(db(), "DELETE FROM bad_frames WHERE id <= (SELECT max(id) FROM bad_frames) - ?");
      sqlite3_bind_int64(trim.get(), 1, static_cast<sqlite3_int64>(keep));
      trim.step();
      Statement count(db(), "UPDATE bad_frames_dropped SET count = count + ?");
      sqlite3_bind_int64(count.get(), 1, sqlite3_changes(db()));
      count.step();
      execSql(db(), "COMMIT");
    } catch (...) {
      sqlite3_exec(db(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  std::vector<TransactionSummary> listTransactions(const QueryFilter& filter) override {
    // Transactions in FlowID order, each one's events (clustered under its key) by time.
    Statement s(db(), filter.flowId
        ? "SELECT t.flow_id, e.seconds, e.fraction, e.lists FROM transactions t CROSS JOIN events e "
          "ON e.tx = t.tx WHERE t.flow_id = ?1 ORDER BY t.flow_id, e.seconds, e.fraction, e.id"
        : "SELECT t.flow_id, e.seconds, e.fraction, e.lists FROM transactions t CROSS JOIN events e "
          "ON e.tx = t.tx ORDER BY t.flow_id, e.seconds, e.fraction, e.id");
    if (filter.flowId) s.blob(1, *filter.flowId);
    TransactionBuilder builder;
    while (s.next())
      builder.add(s.column(0), static_cast<uint32_t>(s.integer(1)), static_cast<uint32_t>(s.integer(2)),
                  commonLists(layout_, s.column(3)));
    return builder.finish(filter);
  }

  TransactionPage findTransactions(const TransactionQuery& q) override {
    std::string sql = kSummaryColumns;
    std::vector<std::pair<int, std::string>> blobs;
    std::vector<std::pair<int, int64_t>> numbers;
    const char* glue = " WHERE ";
    auto where = [&](const std::string& condition) {
      sql += glue + condition;
      glue = " AND ";
    };
    int n = 0;
    auto blobParam = [&](const std::string& v) {
      blobs.emplace_back(++n, v);
      return "?" + std::to_string(n);
    };
    auto numberParam = [&](int64_t v) {
      numbers.emplace_back(++n, v);
      return "?" + std::to_string(n);
    };
    auto byLink = [&](int kind, const std::string& value) {
      where("t.tx IN (SELECT tx FROM links WHERE kind = " + std::to_string(kind) + " AND value = " +
            blobParam(value) + ")");
    };
    if (q.flowId) where("t.flow_id = " + blobParam(*q.flowId));
    if (q.messageId) byLink(0, *q.messageId);
    if (q.zkmbid) byLink(1, *q.zkmbid);
    if (q.sfid) byLink(2, *q.sfid);
    if (q.flowName && q.flowNameBytes) {
      where("(instr(lower(t.flow_name), lower(" + blobParam(*q.flowName) + ")) > 0 OR instr(t.flow_name, " +
            blobParam(*q.flowNameBytes) + ") > 0)");
    } else if (q.flowName) {
      where("instr(lower(t.flow_name), lower(" + blobParam(*q.flowName) + ")) > 0");  // ASCII case folded
    }
    if (q.fromSeconds) where("t.last_seconds >= " + numberParam(*q.fromSeconds));
    if (q.toSeconds) where("t.first_seconds <= " + numberParam(*q.toSeconds));
    sql += " ORDER BY t.first_seconds DESC, t.first_fraction DESC, t.flow_id DESC LIMIT " +
           numberParam(static_cast<int64_t>(q.limit) + 1) + " OFFSET " +
           numberParam(static_cast<int64_t>(std::min<uint64_t>(q.offset, static_cast<uint64_t>(INT64_MAX))));
    Statement s(db(), sql.c_str());
    for (const auto& [i, v] : blobs) s.blob(i, v);
    for (const auto& [i, v] : numbers) sqlite3_bind_int64(s.get(), i, v);
    TransactionPage page;
    while (s.next()) {
      if (page.items.size() == q.limit) {
        page.more = true;
        break;
      }
      page.items.push_back(summaryRow(s));
    }
    return page;
  }

  void eachTransaction(const std::optional<std::string>& flowName,
                       const std::function<void(const TransactionSummary&)>& each) override {
    // A transaction without a name keeps NULL; IS compares NULL with NULL as equal.
    Statement s(db(), flowName ? (std::string(kTimesColumns) + " WHERE t.flow_name IS ?1").c_str()
                               : kTimesColumns);
    if (flowName && !flowName->empty()) s.blob(1, *flowName);
    int rc = SQLITE_ROW;
    TransactionSummary t;  // its strings keep their capacity from row to row
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      columnInto(s, 0, t.flowId);
      columnInto(s, 1, t.flowName);
      t.firstSeconds = static_cast<uint32_t>(s.integer(2));
      t.firstFraction = static_cast<uint32_t>(s.integer(3));
      t.lastSeconds = static_cast<uint32_t>(s.integer(4));
      t.lastFraction = static_cast<uint32_t>(s.integer(5));
      t.eventCount = static_cast<uint64_t>(s.integer(6));
      t.ended = s.integer(7) != 0;
      t.errors = static_cast<uint64_t>(s.integer(8));
      each(t);
    }
    // A read cut short is an error, never a shorter answer.
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db()));
  }

  std::optional<Transaction> transaction(const std::string& flowId) override {
    Transaction t;
    int64_t tx = 0;
    {
      // A head written in this process: its writer's map gives the key (the file has
      // no FlowID index to search).
      std::optional<int64_t> known;
      if (auto flows = publishedHeadFlows(path_)) {
        known = flows->find(flowId);
        if (!known) return std::nullopt;
      }
      Statement s(db(), (std::string(kSummaryColumns) + (known ? " WHERE t.tx = ?2 AND t.flow_id = ?1"
                                                                : " WHERE t.flow_id = ?1")).c_str());
      s.blob(1, flowId);
      if (known) sqlite3_bind_int64(s.get(), 2, *known);
      if (!s.next()) return std::nullopt;
      t.summary = summaryRow(s);
      tx = s.integer(13);
    }
    Statement s(db(),
        "SELECT id,type,seconds,fraction,blocked,h_caller,v_caller,transaction_id,h_link,v_link,lists "
        "FROM events WHERE tx=? ORDER BY seconds, fraction, id");
    sqlite3_bind_int64(s.get(), 1, tx);
    while (s.next()) {
      StoredEvent se;
      readEventRow(s, layout_, flowId, se);
      t.events.push_back(std::move(se));
    }
    return t;
  }

  void forEachEvent(const EventFilter& filter, const EventSink& each) override {
    sqliteForEachEvent(db(), filter, each);
  }
  CheckReport check() override { return sqliteCheck(db()); }
  PruneStep pruneStep(uint32_t beforeSeconds, PruneCursor& cursor, uint32_t maxTransactions) override {
    return sqlitePruneStep(db(), beforeSeconds, cursor, maxTransactions);
  }

  std::vector<Link> links(const QueryFilter& filter) override {
    std::vector<Link> out;
    if (filter.flowId) {
      flowLinks(filter, out);
      return out;
    }
    // Each identifier's transactions by their first event that carries it. Flow ids
    // are blobs, and a blob never equals the text '': test the length.
    Statement s(db(),
        "SELECT l.value, t.flow_id, l.first_seconds FROM links l JOIN transactions t ON t.tx = l.tx "
        "WHERE l.kind = ?1 AND length(t.flow_id) > 0 ORDER BY l.value, l.first_seconds, l.first_fraction, l.first_id");
    for (int kind = 0; kind < 3; ++kind) {
      sqlite3_bind_int(s.get(), 1, kind);
      LinkBuilder builder(kLinkKinds[kind], filter, out);
      while (s.next())
        builder.add(s.column(0), s.column(1), static_cast<uint32_t>(s.integer(2)));
      builder.finish();
      sqlite3_reset(s.get());
    }
    return out;
  }

 private:
  struct Stored {
    const IncomingEvent* in;
    size_t share;  // index into shares_
  };

  sqlite3* db() { return db_.get(); }

  void loadMarks() {
    Statement s(db(), "SELECT id, last_seq FROM sessions");
    while (s.next()) {
      std::string id = s.column(0);
      if (id.size() != 16) continue;
      SessionId sid;
      std::copy(id.begin(), id.end(), sid.begin());
      marks_[sid] = static_cast<uint64_t>(s.integer(1));
    }
    marksLoaded_ = true;
  }

  void prepareWrites() {
    insertEvents_ = std::make_unique<Statement>(db(), insertEventsSql(kRowsPerInsert).c_str());
    insertEvent_ = std::make_unique<Statement>(db(), insertEventsSql(1).c_str());
    const bool keyed = hasRandomKeys(db());
    upsertLinks_ = std::make_unique<Statement>(db(), insertLinksSql(kRowsPerInsert, keyed).c_str());
    upsertLink_ = std::make_unique<Statement>(db(), insertLinksSql(1, keyed).c_str());
    insertTransaction_ = std::make_unique<Statement>(db(), kInsertTransaction);
    updateTransaction_ = std::make_unique<Statement>(db(), kUpdateTransaction);
    mark_ = std::make_unique<Statement>(db(),
        "INSERT INTO sessions(id,last_seq) VALUES(?,?) ON CONFLICT(id) DO UPDATE SET last_seq=excluded.last_seq");
    lastEvent_ = std::make_unique<Statement>(db(), "SELECT last FROM event_ids");
    setLastEvent_ = std::make_unique<Statement>(db(), "UPDATE event_ids SET last = ?1");
    lastTransaction_ = std::make_unique<Statement>(db(), "SELECT coalesce(max(tx), 0) FROM transactions");
    // The head's FlowIDs and their keys: what a unique index would answer, without
    // its write at a random page for every new transaction. Bounded by the head, and
    // published to readers in this process when the file has no FlowID index.
    flows_ = std::make_shared<HeadFlowIndex>();
    Statement flows(db(), "SELECT flow_id, tx, ended FROM transactions");
    while (flows.next()) {
      flows_->addOne(flows.column(0), flows.integer(1));
      if (flows.integer(2) != 0) endedTx_.insert(flows.integer(1));
    }
    publishedFlows_ = !keyed;  // whole before a reader may see it
    if (publishedFlows_) publishHeadFlows(path_, flows_);
  }

  // Inside the batch's transaction: the transactions' rows first (for their keys),
  // then the events in arrival order, their identifiers, and the sessions' marks.
  void writeBatch(const std::map<SessionId, uint64_t>& marks) {
    const int64_t received = nowMs();
    int64_t nextTx = lastTransaction_->stepForInteger() + 1;
    txOfShare_.resize(shares_.size());
    newFlows_.clear();
    endedChanged_ = false;
    for (size_t i = 0; i < shares_.size(); ++i) {
      const std::string& flow = shares_[i].s.flowId;
      const std::optional<int64_t> known = flows_->find(flow);
      const bool added = !known;
      txOfShare_[i] = added ? nextTx++ : *known;
      if (!added && endedTx_.count(*known) > 0) endedChanged_ = true;
      Statement& st = added ? *insertTransaction_ : *updateTransaction_;
      bindShare(st.get(), shares_[i], received);
      sqlite3_bind_int64(st.get(), 15, txOfShare_[i]);
      st.step();
      if (added) newFlows_.emplace_back(flow, txOfShare_[i]);
    }
    const int64_t firstId = lastEvent_->stepForInteger() + 1;
    writeEvents(firstId);
    sqlite3_bind_int64(setLastEvent_->get(), 1, firstId + static_cast<int64_t>(stored_.size()) - 1);
    setLastEvent_->step();
    writeLinks();
    for (const auto& [sid, mark] : marks) {
      auto known = marks_.find(sid);
      if (known != marks_.end() && known->second == mark) continue;  // none of its events stored
      sqlite3_bind_blob(mark_->get(), 1, sid.data(), static_cast<int>(sid.size()), SQLITE_STATIC);
      sqlite3_bind_int64(mark_->get(), 2, static_cast<sqlite3_int64>(mark));
      mark_->step();
    }
  }

  // The stored events under ids from firstId on, in arrival order; notes their
  // identifiers in links_.
  void writeEvents(int64_t firstId) {
    links_.clear();
    lists_.resize(stored_.size());
    size_t done = 0;
    while (done < stored_.size()) {
      const bool many = stored_.size() - done >= static_cast<size_t>(kRowsPerInsert);
      Statement& st = many ? *insertEvents_ : *insertEvent_;
      const size_t rows = many ? kRowsPerInsert : 1;
      for (size_t r = 0; r < rows; ++r, ++done)
        bindEvent(st, static_cast<int>(r) * kEventColumns, done, firstId + static_cast<int64_t>(done));
      st.step();
    }
  }

  // Binds the i-th stored event as the row whose parameters follow at.
  void bindEvent(Statement& st, int at, size_t i, int64_t id) {
    sqlite3_stmt* s = st.get();
    const Event& e = stored_[i].in->event;
    const int64_t tx = txOfShare_[stored_[i].share];
    sqlite3_bind_int64(s, at + 1, id);
    sqlite3_bind_int64(s, at + 2, tx);
    sqlite3_bind_int(s, at + 3, e.type);
    sqlite3_bind_int64(s, at + 4, e.seconds);
    sqlite3_bind_int64(s, at + 5, e.fraction);
    sqlite3_bind_int(s, at + 6, e.blocked);
    sqlite3_bind_int(s, at + 7, e.horizontalCallerType);
    sqlite3_bind_int(s, at + 8, e.verticalCallerType);
    st.blobStaticOrNull(at + 9, e.transactionId);
    st.blobStaticOrNull(at + 10, e.horizontalLinkId);
    const bool compact = layout_ >= kCompactBlockLayout;
    if (compact && elidesVerticalLink(e.verticalLinkId, shares_[stored_[i].share].s.flowId))
      st.blobStatic(at + 11, std::string_view());  // an empty blob: the FlowID's link
    else
      st.blobStaticOrNull(at + 11, e.verticalLinkId);
    std::string& lists = lists_[i];  // stays put until the batch is written
    lists.clear();
    if (compact)
      appendCompactLists(e, lists);
    else
      appendEventLists(e, lists);
    st.blobStatic(at + 12, lists);
    const auto values = linkValues(e);
    for (int kind = 0; kind < 3; ++kind)
      if (!values[kind].empty()) links_.push_back(LinkSeen{kind, values[kind], tx, e.seconds, e.fraction, id});
  }

  // One row per identifier and transaction: the first of the batch's events (in time,
  // then store order) that carries it.
  void writeLinks() {
    std::sort(links_.begin(), links_.end(), [](const LinkSeen& a, const LinkSeen& b) { return a.key() < b.key(); });
    firstLinks_.clear();
    for (size_t i = 0; i < links_.size(); ++i) {
      const LinkSeen& l = links_[i];
      if (i > 0 && links_[i - 1].kind == l.kind && links_[i - 1].tx == l.tx && links_[i - 1].value == l.value)
        continue;
      firstLinks_.push_back(&l);
    }
    size_t done = 0;
    while (done < firstLinks_.size()) {
      const bool many = firstLinks_.size() - done >= static_cast<size_t>(kRowsPerInsert);
      Statement& st = many ? *upsertLinks_ : *upsertLink_;
      const size_t rows = many ? kRowsPerInsert : 1;
      for (size_t r = 0; r < rows; ++r, ++done) {
        const LinkSeen& l = *firstLinks_[done];
        const int at = static_cast<int>(r) * kLinkColumns;
        sqlite3_bind_int(st.get(), at + 1, l.kind);
        st.blobStatic(at + 2, l.value);
        sqlite3_bind_int64(st.get(), at + 3, l.tx);
        sqlite3_bind_int64(st.get(), at + 4, l.seconds);
        sqlite3_bind_int64(st.get(), at + 5, l.fraction);
        sqlite3_bind_int64(st.get(), at + 6, l.id);
      }
      st.step();
    }
  }

  // The links of one flow: its identifiers (read from its events), then every
  // transaction that carries each of them, in the order the general query would give.
  void flowLinks(const QueryFilter& filter, std::vector<Link>& out) {
    std::array<std::set<std::string>, 3> values;
    Statement events(db(), "SELECT e.h_link, e.lists FROM transactions t JOIN events e ON e.tx = t.tx "
                           "WHERE t.flow_id = ?1");
    events.blob(1, *filter.flowId);
    while (events.next()) {
      Event e;
      e.horizontalLinkId = events.column(0);
      decodeBlockLists(layout_, events.column(1), e);
      const auto carried = linkValues(e);
      for (int kind = 0; kind < 3; ++kind)
        if (!carried[kind].empty()) values[kind].emplace(carried[kind]);
    }
    Statement carriers(db(), "SELECT t.flow_id, l.first_seconds FROM links l JOIN transactions t ON t.tx = l.tx "
                             "WHERE l.kind = ?1 AND l.value = ?2 AND length(t.flow_id) > 0 "
                             "ORDER BY l.first_seconds, l.first_fraction, l.first_id");
    for (int kind = 0; kind < 3; ++kind) {
      LinkBuilder builder(kLinkKinds[kind], filter, out);
      for (const std::string& value : values[kind]) {
        sqlite3_bind_int(carriers.get(), 1, kind);
        carriers.blob(2, value);
        while (carriers.next())
          builder.add(value, carriers.column(0), static_cast<uint32_t>(carriers.integer(1)));
        sqlite3_reset(carriers.get());
      }
      builder.finish();
    }
  }

  void insertBadFrame(const SessionId* session, const std::string& peer, const std::string& reason) {
    Statement s(db(), "INSERT INTO bad_frames(at,peer,reason,session,at_ms) VALUES(?,?,?,?,?)");
    int64_t now = nowMs();
    sqlite3_bind_int64(s.get(), 1, static_cast<sqlite3_int64>(now / 1000));
    sqlite3_bind_text(s.get(), 2, peer.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s.get(), 3, reason.c_str(), -1, SQLITE_TRANSIENT);
    if (session != nullptr)
      sqlite3_bind_blob(s.get(), 4, session->data(), static_cast<int>(session->size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s.get(), 5, now);
    s.step();
  }

  std::string path_;
  std::unique_ptr<sqlite3, SqliteClose> db_;  // before the statements: closed after them
  std::unique_ptr<Statement> insertEvents_, insertEvent_, upsertLinks_, upsertLink_, insertTransaction_,
      updateTransaction_, mark_, lastEvent_, setLastEvent_, lastTransaction_;
  std::map<SessionId, uint64_t> marks_;
  bool marksLoaded_ = false;
  // One batch's working sets, kept between batches for their capacity.
  std::vector<Stored> stored_;
  std::vector<Share> shares_;
  std::unordered_map<std::string_view, size_t> shareOf_;  // FlowID (a view into the batch) to its share
  std::vector<int64_t> txOfShare_;
  std::shared_ptr<HeadFlowIndex> flows_;  // every transaction of the file, by FlowID
  sqlite3_blob* filter_ = nullptr;  // the key filter, once looked for
  bool filterLooked_ = false;
  int layout_ = 0;  // PRAGMA user_version, read once the file is open (and upgraded)
  bool publishedFlows_ = false;
  std::vector<std::pair<std::string, int64_t>> newFlows_;  // the batch's new transactions
  std::unordered_set<int64_t> endedTx_;  // the head's transactions that have ended, by key
  bool endedChanged_ = false;            // the batch adds to one of them
  std::vector<LinkSeen> links_;
  std::vector<const LinkSeen*> firstLinks_;
  std::vector<std::string> lists_;  // the encoded lists of each stored event
};

}  // namespace

TransactionSummary summaryRow(Statement& s) {
  TransactionSummary t;
  t.flowId = s.column(0);
  t.flowName = s.column(1);
  t.executionGroup = s.column(2);
  t.server = s.column(3);
  t.component = s.column(4);
  t.queueManager = s.column(5);
  t.firstSeconds = static_cast<uint32_t>(s.integer(6));
  t.firstFraction = static_cast<uint32_t>(s.integer(7));
  t.lastSeconds = static_cast<uint32_t>(s.integer(8));
  t.lastFraction = static_cast<uint32_t>(s.integer(9));
  t.eventCount = static_cast<uint64_t>(s.integer(10));
  t.ended = s.integer(11) != 0;
  t.errors = static_cast<uint64_t>(s.integer(12));
  return t;
}

std::unique_ptr<SqliteBlock> openSqliteBlock(const std::string& path, StoreAccess access) {
  return std::make_unique<SqliteStore>(path, access);
}

}  // namespace trelmon::tt
