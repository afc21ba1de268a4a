// The embedded store: events, session marks and bad frames in one SQLite file (WAL).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <ctime>
#include <set>
#include <stdexcept>
#include <string_view>

#include "rows.h"
#include "ttstore/store.h"

namespace trelmon::tt {
namespace {

// IF NOT EXISTS lets this run on every open. The id column records insertion order and breaks ties
// between equal times in the orderings below. The identifier indexes are partial, which matches
// binding empty identifiers as NULL.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY, flow_id TEXT NOT NULL, type INTEGER, seconds INTEGER, fraction INTEGER,
  blocked INTEGER, h_caller INTEGER, v_caller INTEGER, transaction_id BLOB, h_link BLOB, v_link BLOB,
  lists BLOB, message_id BLOB, zkmbid BLOB, sfid BLOB);
CREATE INDEX IF NOT EXISTS events_flow ON events(flow_id, seconds, fraction);
CREATE INDEX IF NOT EXISTS events_message_id ON events(message_id) WHERE message_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS events_zkmbid ON events(zkmbid) WHERE zkmbid IS NOT NULL;
CREATE INDEX IF NOT EXISTS events_sfid ON events(sfid) WHERE sfid IS NOT NULL;
CREATE TABLE IF NOT EXISTS sessions(id BLOB PRIMARY KEY, last_seq INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS bad_frames(id INTEGER PRIMARY KEY, at INTEGER, peer TEXT, reason TEXT);
)";

// Version 1 (PRAGMA user_version): one row per transaction, kept with every batch, so
// that the viewer's list and searches read an index instead of grouping all events;
// bad frames name the session of their connection. Filled from the events on upgrade.
const char* const kUpgrade1 = R"(
ALTER TABLE bad_frames ADD COLUMN session BLOB;
ALTER TABLE bad_frames ADD COLUMN at_ms INTEGER;
CREATE INDEX bad_frames_session ON bad_frames(session, at_ms) WHERE session IS NOT NULL;
CREATE TABLE transactions(
  flow_id BLOB PRIMARY KEY NOT NULL, flow_name BLOB, execution_group BLOB, server BLOB, component BLOB,
  queue_manager BLOB, first_seconds INTEGER NOT NULL, first_fraction INTEGER NOT NULL,
  last_seconds INTEGER NOT NULL, last_fraction INTEGER NOT NULL, event_count INTEGER NOT NULL,
  ended INTEGER NOT NULL, session BLOB, received_first INTEGER NOT NULL, received_last INTEGER NOT NULL);
CREATE INDEX transactions_newest ON transactions(first_seconds, first_fraction, flow_id);
CREATE INDEX transactions_name ON transactions(flow_name);
)";

// Adds a batch's share of one transaction to its row. The names come from the first
// event that carried them; times widen; counts add up.
const char* const kUpsertTransaction = R"(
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

// The summary columns of a transaction row, with its error count: malformed frames
// from the session that sent it, recorded after its first event arrived and before its
// last one did (or at any time after, while its end has not arrived).
const char* const kSummaryColumns = R"(
SELECT t.flow_id, t.flow_name, t.execution_group, t.server, t.component, t.queue_manager,
  t.first_seconds, t.first_fraction, t.last_seconds, t.last_fraction, t.event_count, t.ended,
  (SELECT count(*) FROM bad_frames b WHERE t.session IS NOT NULL AND b.session = t.session
     AND b.at_ms >= t.received_first AND (t.ended = 0 OR b.at_ms <= t.received_last))
FROM transactions t
)";

// Wall-clock milliseconds since 1970. Both transaction receive times and bad-frame at_ms use it,
// so the error count in kSummaryColumns compares like with like.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

// A batch's share of one transaction.
struct Share {
  // Holds the running first and last times, names, count and end flag of one flow within a batch,
  // or within the upgrade fill.
  TransactionSummary s;
  std::optional<SessionId> session;  // unknown for events stored before sessions were kept
};

// Both earlier and later are computed before eventCount rises, so the first event sets both ends.
// For example, events at (10,5), (9,7) and (10,9) give first (9,7) and last (10,9). Each name is
// taken from the first event that carries a non-empty value.
void addToShare(Share& share, const std::string& flowId, const IncomingEvent& in, bool known = true) {
  const Event& e = in.event;
  TransactionSummary& s = share.s;
  bool earlier = s.eventCount == 0 || e.seconds < s.firstSeconds ||
                 (e.seconds == s.firstSeconds && e.fraction < s.firstFraction);
  bool later = s.eventCount == 0 || e.seconds > s.lastSeconds ||
               (e.seconds == s.lastSeconds && e.fraction > s.lastFraction);
  if (s.eventCount == 0) {
    s.flowId = flowId;
    // With known false, as during the upgrade fill, the session stays unset and is written as
    // NULL, so no bad frames are counted against that transaction.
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
  auto fill = [](std::string& field, const ValueList& list, const char* name) {
    if (field.empty()) field = valueOf(list, name);
  };
  fill(s.flowName, e.verticalContext, "TransactionName");
  fill(s.executionGroup, e.verticalContext, "ApplicationName");
  fill(s.server, e.verticalContext, "ServerName");
  fill(s.component, e.verticalContext, "ComponentName");
  fill(s.queueManager, e.horizontalStitchIds, "QueueManagerName");
  // Once any end event has been seen, the share stays ended.
  if (e.type == TRACKING_EVENT_END) s.ended = true;
  ++s.eventCount;
}

// Owns one prepared statement and finalizes it on destruction. Construction throws if preparation
// fails, so get() never returns a statement that failed to prepare.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("prepare failed: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() { return stmt_; }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so s may go away right after binding.
  void blob(int i, const std::string& s) {
    sqlite3_bind_blob(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  // An empty string becomes NULL, so an absent name stays NULL and coalesce in the upsert can fill
  // it later.
  void blobOrNull(int i, const std::string& s) {
    if (s.empty()) sqlite3_bind_null(stmt_, i); else blob(i, s);
  }
  // Binds without a copy: the bytes must stay put until the statement is stepped and
  // reset (step() below also clears the bindings).
  void blobStatic(int i, const char* data, size_t n) {
    sqlite3_bind_blob(stmt_, i, data, static_cast<int>(n), SQLITE_STATIC);
  }
  void blobStaticOrNull(int i, const char* data, size_t n) {
    if (n == 0) sqlite3_bind_null(stmt_, i); else blobStatic(i, data, n);
  }
  // A NULL column and an empty blob both come back as an empty string.
  std::string column(int i) {
    const void* p = sqlite3_column_blob(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(const std::string& path) : path_(path) {
    // NOMUTEX opens the connection without SQLite's own mutex, so two threads must never use this
    // store at the same time.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      // A failed open may still allocate a handle that carries the error message. That handle is
      // closed before throwing, and a null handle means allocation failed.
      std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + path + ": " + why);
    }
    // Waits up to 10 seconds for locks held by other connections before an operation fails with
    // busy.
    sqlite3_busy_timeout(db_, 10000);
    // WAL with NORMAL sync: a commit survives the end of the process (also a kill).
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    // Commits are at most a client's window of events, so the WAL fills quickly. A
    // checkpoint (two fsyncs, the writer waits) every 10000 pages rather than every
    // 1000 writes each hot index page back far less often; the WAL stays under about
    // 40 MiB plus one commit. The page cache (16 MiB) holds the indexes' hot pages.
    exec("PRAGMA wal_autocheckpoint=10000; PRAGMA cache_size=-16384;");
    // The base schema must exist before upgrade() alters bad_frames and fills transactions from
    // events.
    exec(kSchema);
    upgrade();
    // Loads every session's last stored seq into marks_. Ids that are not 16 bytes long cannot
    // form a SessionId and are skipped.
    Statement s(db_, "SELECT id, last_seq FROM sessions");
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      std::string id = s.column(0);
      if (id.size() != 16) continue;
      SessionId sid;
      std::copy(id.begin(), id.end(), sid.begin());
      marks_[sid] = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 1));
    }
  }
  // Prepared statements are finalized before the handle is closed, because sqlite3_close refuses a
  // connection that still has unfinalized statements.
  ~SqliteStore() override {
    insert_.reset();
    mark_.reset();
    upsert_.reset();
    sqlite3_close(db_);
  }

  std::string describe() const override { return "sqlite:" + path_; }

  // Returns a copy of the marks as of the last successful commit.
  std::map<SessionId, uint64_t> sessionMarks() override { return marks_; }

  InsertResult insertBatch(const std::vector<IncomingEvent>& events) override {
    // All three statements are prepared together on first use. fillTransactions resets upsert_, so
    // insert_ is the one tested here.
    if (!insert_) {
      insert_ = std::make_unique<Statement>(db_,
          "INSERT INTO events(flow_id,type,seconds,fraction,blocked,h_caller,v_caller,transaction_id,"
          "h_link,v_link,lists,message_id,zkmbid,sfid) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
      mark_ = std::make_unique<Statement>(db_,
          "INSERT INTO sessions(id,last_seq) VALUES(?,?) ON CONFLICT(id) DO UPDATE SET last_seq=excluded.last_seq");
      upsert_ = std::make_unique<Statement>(db_, kUpsertTransaction);
    }
    // One share per flow id in this batch. Each share becomes a single upsert after the events are
    // inserted.
    std::unordered_map<std::string, Share> shares;
    InsertResult result;
    // The marks of the batch's sessions only: copying every session's mark per batch
    // would cost more the longer the store lives.
    std::map<SessionId, uint64_t> marks;
    // Seeds the local marks with the committed mark of each session in the batch, or 0 for a
    // session never seen. Only this copy changes until the commit succeeds.
    for (const IncomingEvent& in : events) {
      auto it = marks_.find(in.session);
      marks.emplace(in.session, it == marks_.end() ? 0 : it->second);
    }
    std::set<SessionId> touched;
    // The whole batch is one transaction: its events, transaction rows and session marks are
    // committed or rolled back together.
    exec("BEGIN");
    try {
      std::string lists;
      for (const IncomingEvent& in : events) {
        // A reference into the local map, so stored events raise the mark as the loop goes. For
        // example, from mark 5 the seqs 6, 7, 7, 9 store 6 and 7, count the second 7 as a
        // duplicate, and skip 9 without counting it.
        uint64_t& mark = marks[in.session];
        // Only the next seq of the session is stored: lower ones are already held, and
        // a higher one (a stale connection overtaking) comes again in order.
        if (in.seq != mark + 1) {
          if (in.seq <= mark) ++result.duplicates;
          continue;
        }
        const Event& e = in.event;
        sqlite3_stmt* s = insert_->get();
        // The derived columns point into the event (or into lists) until the step.
        const std::string_view flow = flowIdView(e);
        // The copy serves as the map key; the view points into the event.
        const std::string flowId(flow);
        addToShare(shares[flowId], flowId, in);
        // A missing flow id is stored as a zero-length blob, because flow_id is NOT NULL. The
        // literal "" stays valid until the step.
        insert_->blobStatic(1, flow.empty() ? "" : flow.data(), flow.size());  // "" not NULL
        sqlite3_bind_int(s, 2, e.type);
        sqlite3_bind_int64(s, 3, e.seconds);
        sqlite3_bind_int64(s, 4, e.fraction);
        sqlite3_bind_int(s, 5, e.blocked);
        sqlite3_bind_int(s, 6, e.horizontalCallerType);
        sqlite3_bind_int(s, 7, e.verticalCallerType);
        insert_->blobStaticOrNull(8, e.transactionId.data(), e.transactionId.size());
        insert_->blobStaticOrNull(9, e.horizontalLinkId.data(), e.horizontalLinkId.size());
        insert_->blobStaticOrNull(10, e.verticalLinkId.data(), e.verticalLinkId.size());
        // The encoded lists live in lists, which is reassigned only in the next iteration, after
        // step() has run.
        lists = encodeEventLists(e);
        insert_->blobStatic(11, lists.data(), lists.size());
        const std::string_view messageId = valueView(e.horizontalStitchIds, "MessageID");
        const std::string_view zkmbid = valueView(e.horizontalStitchIds, "ZKMBID");
        const std::string_view sfid = sfidView(e);
        insert_->blobStaticOrNull(12, messageId.data(), messageId.size());
        insert_->blobStaticOrNull(13, zkmbid.data(), zkmbid.size());
        insert_->blobStaticOrNull(14, sfid.data(), sfid.size());
        // step() resets the statement and clears its bindings even when it throws, and a throw
        // sends the batch to ROLLBACK.
        step(s);
        mark = in.seq;
        touched.insert(in.session);
        ++result.stored;
      }
      // All shares of a batch get the same receive time.
      int64_t received = nowMs();
      for (const auto& [flowId, share] : shares) writeShare(share, received);
      // Only sessions with at least one stored event get their row written. Sessions whose events
      // were all duplicates or out of order are left unchanged.
      for (const SessionId& sid : touched) {
        sqlite3_stmt* s = mark_->get();
        sqlite3_bind_blob(s, 1, sid.data(), static_cast<int>(sid.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(marks[sid]));
        step(s);
      }
      exec("COMMIT");
    } catch (...) {
      // The rollback's own result is ignored so that the original error is the one rethrown.
      // marks_ has not been touched yet.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    // marks_ changes only after COMMIT, so after a failed batch the in-memory marks still match
    // the database.
    for (const auto& [sid, mark] : marks) marks_[sid] = mark;
    // The result carries every session of the batch, including those with nothing stored, so each
    // of them can be acknowledged with its current mark.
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
    Statement s(db_, "SELECT count(*) FROM bad_frames");
    return sqlite3_step(s.get()) == SQLITE_ROW ? static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0)) : 0;
  }

  // Reads the events in flow order, then time order, then insertion order. The builder groups them
  // and applies the filter. A flow filter is bound as a blob, matching how flow ids are stored.
  std::vector<TransactionSummary> listTransactions(const QueryFilter& filter) override {
    Statement s(db_, filter.flowId
        ? "SELECT flow_id, seconds, fraction, lists FROM events WHERE flow_id=?1 ORDER BY flow_id, seconds, fraction, id"
        : "SELECT flow_id, seconds, fraction, lists FROM events ORDER BY flow_id, seconds, fraction, id");
    if (filter.flowId) s.blob(1, *filter.flowId);
    TransactionBuilder builder;
    while (sqlite3_step(s.get()) == SQLITE_ROW)
      builder.add(s.column(0), static_cast<uint32_t>(sqlite3_column_int64(s.get(), 1)),
                  static_cast<uint32_t>(sqlite3_column_int64(s.get(), 2)), s.column(3));
    return builder.finish(filter);
  }

  // Builds one SQL text with numbered parameters. n counts across blob and number parameters so
  // the numbers match their positions. For example, a flow id and fromSeconds give ?1 and ?2, then
  // LIMIT ?3 OFFSET ?4.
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
    if (q.flowId) where("t.flow_id = " + blobParam(*q.flowId));
    // The identifiers are found through the events' indexes, then their flows.
    if (q.messageId) where("t.flow_id IN (SELECT flow_id FROM events WHERE message_id = " + blobParam(*q.messageId) + ")");
    if (q.zkmbid) where("t.flow_id IN (SELECT flow_id FROM events WHERE zkmbid = " + blobParam(*q.zkmbid) + ")");
    if (q.sfid) where("t.flow_id IN (SELECT flow_id FROM events WHERE sfid = " + blobParam(*q.sfid) + ")");
    // A name search matches anywhere inside flow_name. A NULL name never matches.
    if (q.flowName) where("instr(t.flow_name, " + blobParam(*q.flowName) + ") > 0");
    // Together with toSeconds, this keeps every transaction whose span overlaps the asked
    // interval, not only those inside it.
    if (q.fromSeconds) where("t.last_seconds >= " + numberParam(*q.fromSeconds));
    if (q.toSeconds) where("t.first_seconds <= " + numberParam(*q.toSeconds));
    // One row more than the limit is fetched so that its presence sets page.more. The offset is
    // capped at INT64_MAX to fit the 64-bit bind.
    sql += " ORDER BY t.first_seconds DESC, t.first_fraction DESC, t.flow_id DESC LIMIT " +
           numberParam(static_cast<int64_t>(q.limit) + 1) + " OFFSET " +
           numberParam(static_cast<int64_t>(std::min<uint64_t>(q.offset, static_cast<uint64_t>(INT64_MAX))));
    Statement s(db_, sql.c_str());
    for (const auto& [i, v] : blobs) s.blob(i, v);
    for (const auto& [i, v] : numbers) sqlite3_bind_int64(s.get(), i, v);
    TransactionPage page;
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      // The extra row is never added to the page; it only marks that more rows exist.
      if (page.items.size() == q.limit) {
        page.more = true;
        break;
      }
      page.items.push_back(summaryRow(s));
    }
    return page;
  }

  std::optional<Transaction> transaction(const std::string& flowId) override {
    Transaction t;
    {
      // Without a summary row there is no transaction, whatever events exist.
      Statement s(db_, (std::string(kSummaryColumns) + " WHERE t.flow_id = ?1").c_str());
      s.blob(1, flowId);
      if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
      t.summary = summaryRow(s);
    }
    // Events come in time order, with insertion order breaking ties.
    Statement s(db_,
        "SELECT id,flow_id,type,seconds,fraction,blocked,h_caller,v_caller,transaction_id,h_link,v_link,lists "
        "FROM events WHERE flow_id=? ORDER BY seconds, fraction, id");
    s.blob(1, flowId);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      StoredEvent se;
      sqlite3_stmt* q = s.get();
      se.id = sqlite3_column_int64(q, 0);
      se.flowId = s.column(1);
      Event& e = se.event;
      e.type = sqlite3_column_int(q, 2);
      e.seconds = static_cast<uint32_t>(sqlite3_column_int64(q, 3));
      e.fraction = static_cast<uint32_t>(sqlite3_column_int64(q, 4));
      e.blocked = sqlite3_column_int(q, 5);
      e.horizontalCallerType = sqlite3_column_int(q, 6);
      e.verticalCallerType = sqlite3_column_int(q, 7);
      e.transactionId = s.column(8);
      e.horizontalLinkId = s.column(9);
      e.verticalLinkId = s.column(10);
      // The stored lists blob is decoded back into the event's value lists.
      decodeEventLists(s.column(11), e);
      t.events.push_back(std::move(se));
    }
    return t;
  }

  // With a flow filter, only that flow's identifiers are looked up. Otherwise each link kind scans
  // every event carrying that identifier, sorted so the builder sees each identifier's carriers
  // together.
  std::vector<Link> links(const QueryFilter& filter) override {
    std::vector<Link> out;
    if (filter.flowId) {
      flowLinks(filter, out);
      return out;
    }
    for (const LinkKind& kind : kLinkKinds) {
      std::string column = kind.column;
      // Flow ids are blobs, and a blob never equals the text '': test the length.
      std::string sql = "SELECT " + column + ", flow_id, seconds FROM events WHERE " + column +
                        " IS NOT NULL AND length(flow_id) > 0 ORDER BY " + column + ", seconds, fraction, id";
      Statement s(db_, sql.c_str());
      LinkBuilder builder(kind, filter, out);
      while (sqlite3_step(s.get()) == SQLITE_ROW)
        builder.add(s.column(0), s.column(1), static_cast<uint32_t>(sqlite3_column_int64(s.get(), 2)));
      builder.finish();
    }
    return out;
  }

 private:
  // The links of one flow: its identifiers, then every event that carries each of them
  // (by the identifier's index), in the order the general query would give.
  void flowLinks(const QueryFilter& filter, std::vector<Link>& out) {
    // For each link kind: the flow's distinct identifiers in sorted order, then for each one every
    // carrier in time order. The builder therefore receives the same order as the full scan.
    for (const LinkKind& kind : kLinkKinds) {
      std::string column = kind.column;
      Statement values(db_, ("SELECT DISTINCT " + column + " FROM events WHERE flow_id = ?1 AND " + column +
                             " IS NOT NULL ORDER BY 1").c_str());
      values.blob(1, *filter.flowId);
      Statement carriers(db_, ("SELECT flow_id, seconds FROM events WHERE " + column +
                               " = ?1 AND length(flow_id) > 0 ORDER BY seconds, fraction, id").c_str());
      LinkBuilder builder(kind, filter, out);
      while (sqlite3_step(values.get()) == SQLITE_ROW) {
        std::string value = values.column(0);
        carriers.blob(1, value);
        while (sqlite3_step(carriers.get()) == SQLITE_ROW)
          builder.add(value, carriers.column(0), static_cast<uint32_t>(sqlite3_column_int64(carriers.get(), 1)));
        // Resets carriers so it can be bound to the next value and run again.
        sqlite3_reset(carriers.get());
      }
      builder.finish();
    }
  }

  // The column positions follow kSummaryColumns, with column 12 holding the bad-frame count.
  TransactionSummary summaryRow(Statement& s) {
    sqlite3_stmt* q = s.get();
    TransactionSummary t;
    t.flowId = s.column(0);
    t.flowName = s.column(1);
    t.executionGroup = s.column(2);
    t.server = s.column(3);
    t.component = s.column(4);
    t.queueManager = s.column(5);
    t.firstSeconds = static_cast<uint32_t>(sqlite3_column_int64(q, 6));
    t.firstFraction = static_cast<uint32_t>(sqlite3_column_int64(q, 7));
    t.lastSeconds = static_cast<uint32_t>(sqlite3_column_int64(q, 8));
    t.lastFraction = static_cast<uint32_t>(sqlite3_column_int64(q, 9));
    t.eventCount = static_cast<uint64_t>(sqlite3_column_int64(q, 10));
    t.ended = sqlite3_column_int(q, 11) != 0;
    t.errors = static_cast<uint64_t>(sqlite3_column_int64(q, 12));
    return t;
  }

  // Parameter 14 fills both received_first and received_last. On conflict only received_last is
  // replaced, so received_first keeps the time of the transaction's first batch. With no session,
  // parameter 13 stays unbound and is therefore NULL.
  void writeShare(const Share& share, int64_t received) {
    const TransactionSummary& t = share.s;
    sqlite3_stmt* s = upsert_->get();
    upsert_->blob(1, t.flowId);
    upsert_->blobOrNull(2, t.flowName);
    upsert_->blobOrNull(3, t.executionGroup);
    upsert_->blobOrNull(4, t.server);
    upsert_->blobOrNull(5, t.component);
    upsert_->blobOrNull(6, t.queueManager);
    sqlite3_bind_int64(s, 7, t.firstSeconds);
    sqlite3_bind_int64(s, 8, t.firstFraction);
    sqlite3_bind_int64(s, 9, t.lastSeconds);
    sqlite3_bind_int64(s, 10, t.lastFraction);
    sqlite3_bind_int64(s, 11, static_cast<sqlite3_int64>(t.eventCount));
    sqlite3_bind_int(s, 12, t.ended ? 1 : 0);
    if (share.session)
      sqlite3_bind_blob(s, 13, share.session->data(), static_cast<int>(share.session->size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 14, received);
    step(s);
  }

  // at keeps whole seconds, while at_ms keeps milliseconds for the error count. Without a session,
  // column 4 stays NULL and the frame counts against no transaction.
  void insertBadFrame(const SessionId* session, const std::string& peer, const std::string& reason) {
    Statement s(db_, "INSERT INTO bad_frames(at,peer,reason,session,at_ms) VALUES(?,?,?,?,?)");
    int64_t now = nowMs();
    sqlite3_bind_int64(s.get(), 1, static_cast<sqlite3_int64>(now / 1000));
    sqlite3_bind_text(s.get(), 2, peer.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s.get(), 3, reason.c_str(), -1, SQLITE_TRANSIENT);
    if (session != nullptr)
      sqlite3_bind_blob(s.get(), 4, session->data(), static_cast<int>(session->size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s.get(), 5, now);
    step(s.get());
  }

  // Brings an older store to the current schema, once, whichever process opens it first.
  void upgrade() {
    // BEGIN IMMEDIATE takes the write lock before reading user_version. A second process opening
    // the store then waits, within the busy timeout, and finds the version already at 1.
    exec("BEGIN IMMEDIATE");
    try {
      Statement v(db_, "PRAGMA user_version");
      int version = sqlite3_step(v.get()) == SQLITE_ROW ? sqlite3_column_int(v.get(), 0) : 0;
      if (version < 1) {
        exec(kUpgrade1);
        // The rows are filled, and the version set, in the same transaction as the schema change,
        // so a failure leaves the store at version 0 and the upgrade is retried on the next open.
        fillTransactions();
        exec("PRAGMA user_version=1");
      }
      exec("COMMIT");
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
  // The transaction rows of events stored before the table existed.
  void fillTransactions() {
    // insertBatch has not run yet, so the upsert is prepared here. It is released afterwards so
    // that insertBatch prepares all three statements together.
    upsert_ = std::make_unique<Statement>(db_, kUpsertTransaction);
    // Ordering by flow id makes each flow's events contiguous, so one share at a time is enough.
    Statement s(db_, "SELECT flow_id, type, seconds, fraction, lists FROM events ORDER BY flow_id");
    Share share;
    int64_t received = nowMs();
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      std::string flowId = s.column(0);
      // A change of flow id writes the finished share and starts a new one. The last share is
      // written after the loop.
      if (share.s.eventCount > 0 && share.s.flowId != flowId) {
        writeShare(share, received);
        share = Share{};
      }
      IncomingEvent in;
      in.event.type = sqlite3_column_int(s.get(), 1);
      in.event.seconds = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 2));
      in.event.fraction = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 3));
      decodeEventLists(s.column(4), in.event);
      addToShare(share, flowId, in, false);
    }
    if (share.s.eventCount > 0) writeShare(share, received);
    upsert_.reset();
  }

  // Turns any SQLite failure into a runtime_error carrying SQLite's message, or "unknown error"
  // when there is none.
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string why = err != nullptr ? err : "unknown error";
      sqlite3_free(err);
      throw std::runtime_error("sqlite: " + why);
    }
  }
  // The statement is always reset and its bindings cleared, even on failure, so it can be reused.
  // Any result other than DONE, a returned row included, throws.
  void step(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  // Created on the first insertBatch and finalized in the destructor before the connection closes.
  std::unique_ptr<Statement> insert_, mark_, upsert_;
  // The last committed seq of each session, read from the sessions table on open and updated after
  // each commit.
  std::map<SessionId, uint64_t> marks_;
};

}  // namespace

std::unique_ptr<Store> openSqliteStore(const std::string& path) { return std::make_unique<SqliteStore>(path); }

}  // namespace trelmon::tt
