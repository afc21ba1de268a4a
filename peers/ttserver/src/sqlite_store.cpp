// The embedded store: events, session marks and bad frames in one SQLite file (WAL).
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <stdexcept>
#include <string_view>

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
  // Binds without a copy: the bytes must stay put until the statement is stepped and
  // reset (step() below also clears the bindings).
  void blobStatic(int i, const char* data, size_t n) {
    sqlite3_bind_blob(stmt_, i, data, static_cast<int>(n), SQLITE_STATIC);
  }
  void blobStaticOrNull(int i, const char* data, size_t n) {
    if (n == 0) sqlite3_bind_null(stmt_, i); else blobStatic(i, data, n);
  }
  std::string column(int i) {
    const void* p = sqlite3_column_blob(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

struct Key {
  uint32_t seconds, fraction;
  int64_t id;
  bool operator<(const Key& o) const {
    if (seconds != o.seconds) return seconds < o.seconds;
    if (fraction != o.fraction) return fraction < o.fraction;
    return id < o.id;
  }
};

// flowIdOf, valueOf and sfidOf without copies, for the insert path.
std::string_view flowIdView(const Event& event) {
  constexpr std::string_view prefix = "FlowID=";
  std::string_view v = event.verticalLinkId;
  return v.substr(0, prefix.size()) == prefix ? v.substr(prefix.size()) : std::string_view();
}
std::string_view valueView(const ValueList& list, std::string_view name) {
  for (const Value& v : list)
    if (v.name == name) return v.bytes;
  return {};
}
std::string_view sfidView(const Event& event) {
  constexpr std::string_view prefix = "SFID=";
  std::string_view h = event.horizontalLinkId;
  if (h.substr(0, prefix.size()) != prefix) return {};
  h.remove_prefix(prefix.size());
  return h.substr(0, h.find(','));
}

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
    // Commits are at most a client's window of events, so the WAL fills quickly. A
    // checkpoint (two fsyncs, the writer waits) every 10000 pages rather than every
    // 1000 writes each hot index page back far less often; the WAL stays under about
    // 40 MiB plus one commit. The page cache (16 MiB) holds the indexes' hot pages.
    exec("PRAGMA wal_autocheckpoint=10000; PRAGMA cache_size=-16384;");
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
    std::map<SessionId, uint64_t> marks = marks_;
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
        // The derived columns point into the event (or into lists) until the step.
        const std::string_view flow = flowIdView(e);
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
        lists.clear();
        encodeList(e.transactionData, lists);
        encodeList(e.horizontalStitchIds, lists);
        encodeList(e.verticalStitchIds, lists);
        encodeList(e.horizontalContext, lists);
        encodeList(e.verticalContext, lists);
        insert_->blobStatic(11, lists.data(), lists.size());
        const std::string_view messageId = valueView(e.horizontalStitchIds, "MessageID");
        const std::string_view zkmbid = valueView(e.horizontalStitchIds, "ZKMBID");
        const std::string_view sfid = sfidView(e);
        insert_->blobStaticOrNull(12, messageId.data(), messageId.size());
        insert_->blobStaticOrNull(13, zkmbid.data(), zkmbid.size());
        insert_->blobStaticOrNull(14, sfid.data(), sfid.size());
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
    marks_ = std::move(marks);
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
    std::vector<TransactionSummary> out;
    Statement s(db_, filter.flowId
        ? "SELECT flow_id, seconds, fraction, lists FROM events WHERE flow_id=?1 ORDER BY flow_id, seconds, fraction, id"
        : "SELECT flow_id, seconds, fraction, lists FROM events ORDER BY flow_id, seconds, fraction, id");
    if (filter.flowId) s.blob(1, *filter.flowId);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      std::string flow = s.column(0);
      uint32_t sec = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 1));
      uint32_t frac = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 2));
      if (out.empty() || out.back().flowId != flow) {
        TransactionSummary t;
        t.flowId = flow;
        t.firstSeconds = sec;
        t.firstFraction = frac;
        Event e;
        decodeLists(s.column(3), e);
        t.flowName = valueOf(e.verticalContext, "TransactionName");
        t.executionGroup = valueOf(e.verticalContext, "ApplicationName");
        t.server = valueOf(e.verticalContext, "ServerName");
        t.component = valueOf(e.verticalContext, "ComponentName");
        out.push_back(std::move(t));
      }
      TransactionSummary& t = out.back();
      t.lastSeconds = sec;
      t.lastFraction = frac;
      ++t.eventCount;
    }
    if (filter.sinceSeconds) {
      out.erase(std::remove_if(out.begin(), out.end(),
                               [&](const TransactionSummary& t) { return t.lastSeconds < *filter.sinceSeconds; }),
                out.end());
    }
    std::stable_sort(out.begin(), out.end(), [](const TransactionSummary& a, const TransactionSummary& b) {
      return Key{a.firstSeconds, a.firstFraction, 0} < Key{b.firstSeconds, b.firstFraction, 0};
    });
    return out;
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
      decodeLists(s.column(11), e);
      t.events.push_back(std::move(se));
    }
    return t;
  }

  std::vector<Link> links(const QueryFilter& filter) override {
    std::vector<Link> out;
    static const char* const kinds[][2] = {{"MessageID", "message_id"}, {"ZKMBID", "zkmbid"}, {"SFID", "sfid"}};
    for (const auto& kind : kinds) {
      std::string sql = std::string("SELECT ") + kind[1] + ", flow_id, seconds FROM events WHERE " + kind[1] +
                        " IS NOT NULL AND flow_id <> '' ORDER BY " + kind[1] + ", seconds, fraction, id";
      Statement s(db_, sql.c_str());
      std::string value;
      std::vector<std::pair<std::string, uint32_t>> flows;  // first appearance of each flow
      auto flush = [&] {
        for (size_t i = 1; i < flows.size(); ++i) {
          const auto& from = flows[i - 1];
          const auto& to = flows[i];
          if (filter.flowId && *filter.flowId != from.first && *filter.flowId != to.first) continue;
          if (filter.sinceSeconds && to.second < *filter.sinceSeconds) continue;
          out.push_back(Link{kind[0], value, from.first, to.first});
        }
        flows.clear();
      };
      while (sqlite3_step(s.get()) == SQLITE_ROW) {
        std::string v = s.column(0);
        if (v != value) {
          flush();
          value = v;
        }
        std::string flow = s.column(1);
        bool seen = std::any_of(flows.begin(), flows.end(), [&](const auto& f) { return f.first == flow; });
        if (!seen) flows.emplace_back(flow, static_cast<uint32_t>(sqlite3_column_int64(s.get(), 2)));
      }
      flush();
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
  static void decodeLists(const std::string& blob, Event& e) {
    // Five lists one after another; decodeList wants exact bounds, so walk them.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(blob.data());
    size_t left = blob.size();
    ValueList* lists[] = {&e.transactionData, &e.horizontalStitchIds, &e.verticalStitchIds,
                          &e.horizontalContext, &e.verticalContext};
    for (ValueList* list : lists) {
      size_t used = listLength(p, left);
      if (used == 0 || !decodeList(p, used, *list)) return;
      p += used;
      left -= used;
    }
  }
  // Bytes taken by the list at p, or 0 when it does not fit in left.
  static size_t listLength(const unsigned char* p, size_t left) {
    if (left < 2) return 0;
    size_t n = p[0] | (p[1] << 8), at = 2;
    for (size_t i = 0; i < 2 * n; ++i) {
      if (left < at + 2) return 0;
      at += 2 + (p[at] | (p[at + 1] << 8));
      if (at > left) return 0;
    }
    return at;
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statement> insert_, mark_;
  std::map<SessionId, uint64_t> marks_;
};

}  // namespace

std::string flowIdOf(const Event& event) {
  static const std::string prefix = "FlowID=";
  const std::string& v = event.verticalLinkId;
  return v.compare(0, prefix.size(), prefix) == 0 ? v.substr(prefix.size()) : std::string();
}

std::string valueOf(const ValueList& list, const std::string& name) {
  for (const Value& v : list)
    if (v.name == name) return v.bytes;
  return {};
}

std::string sfidOf(const Event& event) {
  static const std::string prefix = "SFID=";
  const std::string& h = event.horizontalLinkId;
  if (h.compare(0, prefix.size(), prefix) != 0) return {};
  size_t end = h.find(',', prefix.size());
  return h.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
}

std::unique_ptr<Store> openSqliteStore(const std::string& path) { return std::make_unique<SqliteStore>(path); }

}  // namespace trelmon::tt
