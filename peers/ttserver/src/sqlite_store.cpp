// The embedded store: events, session marks and bad frames in one SQLite file (WAL).
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <stdexcept>

#include "rows.h"
#include "ttstore/store.h"

namespace trelmon::tt {
namespace {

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
  void blob(int i, const std::string& s) {
    sqlite3_bind_blob(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  void blobOrNull(int i, const std::string& s) {
    if (s.empty()) sqlite3_bind_null(stmt_, i); else blob(i, s);
  }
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
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + path + ": " + why);
    }
    sqlite3_busy_timeout(db_, 10000);
    // WAL with NORMAL sync: a commit survives the end of the process (also a kill).
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    exec(kSchema);
    Statement s(db_, "SELECT id, last_seq FROM sessions");
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      std::string id = s.column(0);
      if (id.size() != 16) continue;
      SessionId sid;
      std::copy(id.begin(), id.end(), sid.begin());
      marks_[sid] = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 1));
    }
  }
  ~SqliteStore() override {
    insert_.reset();
    mark_.reset();
    sqlite3_close(db_);
  }

  std::string describe() const override { return "sqlite:" + path_; }

  std::map<SessionId, uint64_t> sessionMarks() override { return marks_; }

  InsertResult insertBatch(const std::vector<IncomingEvent>& events) override {
    if (!insert_) {
      insert_ = std::make_unique<Statement>(db_,
          "INSERT INTO events(flow_id,type,seconds,fraction,blocked,h_caller,v_caller,transaction_id,"
          "h_link,v_link,lists,message_id,zkmbid,sfid) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
      mark_ = std::make_unique<Statement>(db_,
          "INSERT INTO sessions(id,last_seq) VALUES(?,?) ON CONFLICT(id) DO UPDATE SET last_seq=excluded.last_seq");
    }
    InsertResult result;
    // The marks of the batch's sessions only: copying every session's mark per batch
    // would cost more the longer the store lives.
    std::map<SessionId, uint64_t> marks;
    for (const IncomingEvent& in : events) {
      auto it = marks_.find(in.session);
      marks.emplace(in.session, it == marks_.end() ? 0 : it->second);
    }
    std::set<SessionId> touched;
    exec("BEGIN");
    try {
      std::string lists;
      for (const IncomingEvent& in : events) {
        uint64_t& mark = marks[in.session];
        // Only the next seq of the session is stored: lower ones are already held, and
        // a higher one (a stale connection overtaking) comes again in order.
        if (in.seq != mark + 1) {
          if (in.seq <= mark) ++result.duplicates;
          continue;
        }
        const Event& e = in.event;
        sqlite3_stmt* s = insert_->get();
        insert_->blob(1, flowIdOf(e));
        sqlite3_bind_int(s, 2, e.type);
        sqlite3_bind_int64(s, 3, e.seconds);
        sqlite3_bind_int64(s, 4, e.fraction);
        sqlite3_bind_int(s, 5, e.blocked);
        sqlite3_bind_int(s, 6, e.horizontalCallerType);
        sqlite3_bind_int(s, 7, e.verticalCallerType);
        insert_->blobOrNull(8, e.transactionId);
        insert_->blobOrNull(9, e.horizontalLinkId);
        insert_->blobOrNull(10, e.verticalLinkId);
        lists = encodeEventLists(e);
        insert_->blob(11, lists);
        insert_->blobOrNull(12, valueOf(e.horizontalStitchIds, "MessageID"));
        insert_->blobOrNull(13, valueOf(e.horizontalStitchIds, "ZKMBID"));
        insert_->blobOrNull(14, sfidOf(e));
        step(s);
        mark = in.seq;
        touched.insert(in.session);
        ++result.stored;
      }
      for (const SessionId& sid : touched) {
        sqlite3_stmt* s = mark_->get();
        sqlite3_bind_blob(s, 1, sid.data(), static_cast<int>(sid.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(marks[sid]));
        step(s);
      }
      exec("COMMIT");
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    for (const auto& [sid, mark] : marks) marks_[sid] = mark;
    result.marks = std::move(marks);
    return result;
  }

  void recordBadFrame(const std::string& peer, const std::string& reason) override {
    Statement s(db_, "INSERT INTO bad_frames(at,peer,reason) VALUES(?,?,?)");
    sqlite3_bind_int64(s.get(), 1, static_cast<sqlite3_int64>(std::time(nullptr)));
    sqlite3_bind_text(s.get(), 2, peer.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s.get(), 3, reason.c_str(), -1, SQLITE_TRANSIENT);
    step(s.get());
  }

  uint64_t badFrameCount() override {
    Statement s(db_, "SELECT count(*) FROM bad_frames");
    return sqlite3_step(s.get()) == SQLITE_ROW ? static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0)) : 0;
  }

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

  std::optional<Transaction> transaction(const std::string& flowId) override {
    QueryFilter f;
    f.flowId = flowId;
    std::vector<TransactionSummary> summaries = listTransactions(f);
    if (summaries.empty()) return std::nullopt;
    Transaction t;
    t.summary = summaries.front();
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
      decodeEventLists(s.column(11), e);
      t.events.push_back(std::move(se));
    }
    return t;
  }

  std::vector<Link> links(const QueryFilter& filter) override {
    std::vector<Link> out;
    for (const LinkKind& kind : kLinkKinds) {
      std::string column = kind.column;
      std::string sql = "SELECT " + column + ", flow_id, seconds FROM events WHERE " + column +
                        " IS NOT NULL AND flow_id <> '' ORDER BY " + column + ", seconds, fraction, id";
      Statement s(db_, sql.c_str());
      LinkBuilder builder(kind, filter, out);
      while (sqlite3_step(s.get()) == SQLITE_ROW)
        builder.add(s.column(0), s.column(1), static_cast<uint32_t>(sqlite3_column_int64(s.get(), 2)));
      builder.finish();
    }
    return out;
  }

 private:
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string why = err != nullptr ? err : "unknown error";
      sqlite3_free(err);
      throw std::runtime_error("sqlite: " + why);
    }
  }
  void step(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statement> insert_, mark_;
  std::map<SessionId, uint64_t> marks_;
};

}  // namespace

std::unique_ptr<Store> openSqliteStore(const std::string& path) { return std::make_unique<SqliteStore>(path); }

}  // namespace trelmon::tt
