// The shared store: events, session marks and bad frames in a PostgreSQL database that
// several ttservers may write at once.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "store/common/row_assembly.h"
#include "ttstore/store.h"

namespace trelmon::tt {
namespace {

// The schema this program writes. Upgrade step i brings a database from version i to
// i + 1; a database at a higher version than kUpgrades holds is refused.
const char* const kUpgrades[] = {
    // 0 -> 1: the first schema.
    R"(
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
)",
    // 1 -> 2: only the newest bad frames are kept; this row counts the ones let go.
    R"(
CREATE TABLE bad_frames_dropped(only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row), count bigint NOT NULL);
INSERT INTO bad_frames_dropped(count) VALUES(0);
)",
};
constexpr int kSchemaVersion = static_cast<int>(sizeof kUpgrades / sizeof kUpgrades[0]);
// Taken while the schema is checked and upgraded, so servers starting together take
// turns ("ttsv" in ASCII).
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(1953789302)";

// Each connection stages a batch here with COPY before it joins the events.
const char* const kStaging = R"(
CREATE TEMP TABLE events_in(
  n integer, session_id bytea, seq bigint, flow_id bytea, type integer, seconds bigint, fraction bigint,
  blocked integer, h_caller integer, v_caller integer, transaction_id bytea, h_link bytea, v_link bytea,
  lists bytea, message_id bytea, zkmbid bytea, sfid bytea) ON COMMIT DELETE ROWS
)";
constexpr int kStagingColumns = 17;
// The events of a batch join in arrival order; the unique key drops what another
// server (or an earlier try of this batch whose commit was not confirmed) stored.
const char* const kJoin =
    "INSERT INTO events(session_id,seq,flow_id,type,seconds,fraction,blocked,h_caller,v_caller,transaction_id,"
    "h_link,v_link,lists,message_id,zkmbid,sfid) "
    "SELECT session_id,seq,flow_id,type,seconds,fraction,blocked,h_caller,v_caller,transaction_id,"
    "h_link,v_link,lists,message_id,zkmbid,sfid FROM events_in ORDER BY n "
    "ON CONFLICT ON CONSTRAINT events_once DO NOTHING";
// Sessions travel as one text parameter, "hex" or "hex:seq" items joined by commas.
const char* const kReadMarks =
    "SELECT id, last_seq FROM sessions "
    "WHERE id = ANY(ARRAY(SELECT decode(x, 'hex') FROM unnest(string_to_array($1, ',')) AS x))";
// Marks only rise: another server may have raised one past this batch meanwhile.
const char* const kRaiseMarks =
    "INSERT INTO sessions(id, last_seq) "
    "SELECT decode(split_part(x, ':', 1), 'hex'), split_part(x, ':', 2)::bigint "
    "FROM unnest(string_to_array($1, ',')) AS x ORDER BY 1 "
    "ON CONFLICT (id) DO UPDATE SET last_seq = GREATEST(sessions.last_seq, excluded.last_seq) "
    "RETURNING id, last_seq";

// Each transaction once: its first event (time and lists), its last event's time,
// its event count and whether its end arrived.
const char* const kTransactionTimes = R"(
SELECT f.flow_id, a.seconds, a.fraction, a.lists, z.seconds, z.fraction, f.n, f.ended
FROM (SELECT flow_id, count(*) AS n, max(CASE WHEN type = 4 THEN 1 ELSE 0 END) AS ended
      FROM events GROUP BY flow_id) f
CROSS JOIN LATERAL (SELECT seconds, fraction, lists FROM events e WHERE e.flow_id = f.flow_id
                    ORDER BY seconds, fraction, id LIMIT 1) a
CROSS JOIN LATERAL (SELECT seconds, fraction FROM events e WHERE e.flow_id = f.flow_id
                    ORDER BY seconds DESC, fraction DESC, id DESC LIMIT 1) z
)";

// Copy data is sent in pieces of about this size, whatever the batch holds.
constexpr size_t kCopyChunk = 256 * 1024;
// How long a failing store keeps trying before it gives the failure to the server.
constexpr auto kRetryFor = std::chrono::seconds(30);

// A statement parameter: text, or raw bytes for a bytea.
struct Param {
  std::string value;
  bool binary = false;
};
Param bin(const std::string& bytes) { return Param{bytes, true}; }

// A failure of the database; retriable when trying again on a new connection or in a
// new transaction may succeed.
struct PgError : std::runtime_error {
  PgError(const std::string& what, bool again) : std::runtime_error(what), retriable(again) {}
  bool retriable;
};

class Result {
 public:
  explicit Result(PGresult* r = nullptr) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Result& operator=(Result&& o) noexcept {
    std::swap(r_, o.r_);
    return *this;
  }
  PGresult* get() const { return r_; }
  int rows() const { return PQntuples(r_); }
  bool null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  std::string bytes(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
  }
  // Binary integers arrive in network order, as wide as their column.
  int64_t integer(int row, int col) const {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row, col));
    int n = PQgetlength(r_, row, col);
    if (n != 4 && n != 8) throw PgError("postgresql: unexpected integer width " + std::to_string(n), false);
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return n == 4 ? static_cast<int32_t>(static_cast<uint32_t>(v)) : static_cast<int64_t>(v);
  }

 private:
  PGresult* r_;
};

std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

SessionId sessionOf(const std::string& bytes) {
  SessionId sid{};
  if (bytes.size() != sid.size()) throw PgError("postgresql: a session id of " + std::to_string(bytes.size()) +
                                                    " bytes in the sessions table", false);
  std::copy(bytes.begin(), bytes.end(), sid.begin());
  return sid;
}

// The binary COPY stream of the staging table.
class CopyRows {
 public:
  CopyRows() { buf_.assign("PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19); }
  void row() { be(kStagingColumns, 2); }
  void int4(int32_t v) {
    be(4, 4);
    be(static_cast<uint32_t>(v), 4);
  }
  void int8(int64_t v) {
    be(8, 4);
    be(static_cast<uint64_t>(v), 8);
  }
  void bytes(const std::string& s) {
    be(static_cast<uint32_t>(s.size()), 4);
    buf_ += s;
  }
  void bytesOrNull(const std::string& s) {
    if (s.empty()) be(0xFFFFFFFFu, 4); else bytes(s);
  }
  void bytes(const uint8_t* p, size_t n) { bytes(std::string(reinterpret_cast<const char*>(p), n)); }
  void end() { be(0xFFFF, 2); }
  std::string& buffer() { return buf_; }

 private:
  void be(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) buf_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::string buf_;
};

// The columns eventOfRow reads, in its order.
const char* const kEventColumns =
    "id, flow_id, type, seconds, fraction, blocked, h_caller, v_caller, transaction_id, h_link, v_link, lists";
void eventOfRow(const Result& r, int i, StoredEvent& se) {
  se.id = r.integer(i, 0);
  se.flowId = r.bytes(i, 1);
  Event& e = se.event;
  e.type = static_cast<int32_t>(r.integer(i, 2));
  e.seconds = static_cast<uint32_t>(r.integer(i, 3));
  e.fraction = static_cast<uint32_t>(r.integer(i, 4));
  e.blocked = static_cast<int32_t>(r.integer(i, 5));
  e.horizontalCallerType = static_cast<int32_t>(r.integer(i, 6));
  e.verticalCallerType = static_cast<int32_t>(r.integer(i, 7));
  e.transactionId = r.bytes(i, 8);
  e.horizontalLinkId = r.bytes(i, 9);
  e.verticalLinkId = r.bytes(i, 10);
  decodeEventLists(r.bytes(i, 11), e);
}

// A streaming read fetches this many rows of its cursor at a time.
constexpr int kFetchRows = 2000;
// A prune step looks at this many transactions (FlowIDs) after its cursor.
constexpr int kPruneWindow = 1024;
// Ids of several transactions as one text parameter: hex items joined by commas.
const char* const kFlowList = "ARRAY(SELECT decode(x, 'hex') FROM unnest(string_to_array($1, ',')) AS x)";

class PostgresStore final : public Store {
 public:
  PostgresStore(const std::string& uri, StoreAccess access) : uri_(uri), reader_(access == StoreAccess::ReadOnly) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      connect();
      if (reader_) checkSchema(); else upgradeSchema();
    } catch (...) {
      PQfinish(conn_);
      throw;
    }
  }
  ~PostgresStore() override { PQfinish(conn_); }

  std::string describe() const override { return describe_; }
  std::optional<uint64_t> sizeBytes() override {
    return withRetry([&] {
      Result r = run("SELECT pg_database_size(current_database())", {}, true);
      return std::optional<uint64_t>(static_cast<uint64_t>(r.integer(0, 0)));
    });
  }

  std::map<SessionId, uint64_t> sessionMarks() override {
    return withRetry([&] {
      std::map<SessionId, uint64_t> marks;
      eachRow("SELECT id, last_seq FROM sessions", {}, [&](const Result& r, int i) {
        marks[sessionOf(r.bytes(i, 0))] = static_cast<uint64_t>(r.integer(i, 1));
      });
      return marks;
    });
  }

  InsertResult insertBatch(const std::vector<IncomingEvent>& events) override {
    if (events.empty()) return {};
    return withRetry([&] { return insertOnce(events); });
  }

  void recordBadFrame(const std::string& peer, const std::string& reason) override {
    withRetry([&] {
      std::string at = std::to_string(static_cast<long long>(std::time(nullptr)));
      run("INSERT INTO bad_frames(at, peer, reason) VALUES($1::bigint, $2, $3)", {{at}, {peer}, {reason}}, false);
      return 0;
    });
  }

  uint64_t badFrameCount() override {
    return withRetry([&] {
      Result r = run("SELECT (SELECT count(*) FROM bad_frames) + (SELECT count FROM bad_frames_dropped)", {}, true);
      return static_cast<uint64_t>(r.integer(0, 0));
    });
  }

  // Ids rise with every row (servers sharing the database draw from one sequence), so the
  // oldest rows are those below the newest id less keep: a range of the primary key.
  void keepNewestBadFrames(uint64_t keep) override {
    withRetry([&] {
      const std::string k = std::to_string(keep);
      run("WITH gone AS (DELETE FROM bad_frames WHERE id <= (SELECT max(id) FROM bad_frames) - $1::bigint "
          "RETURNING 1) UPDATE bad_frames_dropped SET count = count + (SELECT count(*) FROM gone)",
          {{k}}, false);
      return 0;
    });
  }

  std::vector<TransactionSummary> listTransactions(const QueryFilter& filter) override {
    return withRetry([&] {
      TransactionBuilder builder;
      auto add = [&](const Result& r, int i) {
        builder.add(r.bytes(i, 0), static_cast<uint32_t>(r.integer(i, 1)), static_cast<uint32_t>(r.integer(i, 2)),
                    r.bytes(i, 3));
      };
      if (filter.flowId) {
        eachRow("SELECT flow_id, seconds, fraction, lists FROM events WHERE flow_id = $1 "
                "ORDER BY flow_id, seconds, fraction, id", {bin(*filter.flowId)}, add);
      } else {
        eachRow("SELECT flow_id, seconds, fraction, lists FROM events ORDER BY flow_id, seconds, fraction, id", {},
                add);
      }
      return builder.finish(filter);
    });
  }

  void eachTransaction(const std::optional<std::string>& flowName,
                       const std::function<void(const TransactionSummary&)>& each) override {
    // The names live in the first event's lists, so the flow name is checked here.
    withRetry([&] {
      eachRow(kTransactionTimes, {}, [&](const Result& r, int i) {
        TransactionBuilder builder;
        builder.add(r.bytes(i, 0), static_cast<uint32_t>(r.integer(i, 1)), static_cast<uint32_t>(r.integer(i, 2)),
                    r.bytes(i, 3));
        TransactionSummary t = std::move(builder.finish({}).front());
        if (flowName && t.flowName != *flowName) return;
        t.lastSeconds = static_cast<uint32_t>(r.integer(i, 4));
        t.lastFraction = static_cast<uint32_t>(r.integer(i, 5));
        t.eventCount = static_cast<uint64_t>(r.integer(i, 6));
        t.ended = r.integer(i, 7) != 0;
        each(t);
      });
      return 0;
    });
  }

  std::optional<Transaction> transaction(const std::string& flowId) override {
    QueryFilter f;
    f.flowId = flowId;
    std::vector<TransactionSummary> summaries = listTransactions(f);
    if (summaries.empty()) return std::nullopt;
    return withRetry([&] {
      Transaction t;
      t.summary = summaries.front();
      eachRow((std::string("SELECT ") + kEventColumns + " FROM events WHERE flow_id = $1 ORDER BY seconds, fraction, id")
                  .c_str(),
              {bin(flowId)}, [&](const Result& r, int i) {
                StoredEvent se;
                eventOfRow(r, i, se);
                t.events.push_back(std::move(se));
              });
      return std::optional<Transaction>(std::move(t));
    });
  }

  std::vector<Link> links(const QueryFilter& filter) override {
    return withRetry([&] {
      std::vector<Link> out;
      for (const LinkKind& kind : kLinkKinds) {
        std::string column = kind.column;
        std::string sql = "SELECT " + column + ", flow_id, seconds FROM events WHERE " + column +
                          " IS NOT NULL AND flow_id <> ''::bytea ORDER BY " + column + ", seconds, fraction, id";
        LinkBuilder builder(kind, filter, out);
        eachRow(sql.c_str(), {}, [&](const Result& r, int i) {
          builder.add(r.bytes(i, 0), r.bytes(i, 1), static_cast<uint32_t>(r.integer(i, 2)));
        });
        builder.finish();
      }
      return out;
    });
  }

  // One cursor in one read-only snapshot, fetched a slice at a time. Not retried: a
  // second try would give again what each already had.
  void forEachEvent(const EventFilter& filter, const EventSink& each) override {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) connect();
      streamEvents(filter, each);
    } catch (const PgError& e) {
      abandon();
      throw std::runtime_error(e.what());
    } catch (...) {
      abandon();
      throw;
    }
  }

  CheckReport check() override {
    return withRetry([&] {
      CheckReport report;
      // Every row of every table read, the events' lists (kept out of line when
      // large) included.
      Result events = run("SELECT count(*), coalesce(sum(length(lists)), 0), count(DISTINCT flow_id) FROM events",
                          {}, true);
      Result sessions = run("SELECT count(*), coalesce(sum(last_seq), 0) FROM sessions", {}, true);
      run("SELECT count(*), coalesce(sum(length(reason)), 0) FROM bad_frames", {}, true);
      // A session with a stored event above its mark would have that event stored again
      // when it is resent.
      Result behind = run(
          "SELECT count(*) FROM (SELECT session_id, max(seq) AS top FROM events GROUP BY session_id) e "
          "LEFT JOIN sessions s ON s.id = e.session_id WHERE s.last_seq IS NULL OR e.top > s.last_seq",
          {}, true);
      if (behind.integer(0, 0) != 0)
        report.problems.push_back(std::to_string(behind.integer(0, 0)) +
                                  " sessions with stored events above their mark");
      report.summary = "every table read; " + std::to_string(events.integer(0, 2)) + " transactions, " +
                       std::to_string(events.integer(0, 0)) + " events, " + std::to_string(sessions.integer(0, 0)) +
                       " sessions";
      return report;
    });
  }

  PruneStep pruneStep(uint32_t beforeSeconds, PruneCursor& cursor, uint32_t maxTransactions) override {
    if (maxTransactions == 0) maxTransactions = 1;
    return withRetry([&] {
      // The cursor is "" at the start, else ">" and the hex of the last FlowID looked at.
      const bool started = !cursor.after.empty();
      const std::string last = started ? cursor.after.substr(1) : "";
      Result r = run(started ? "SELECT flow_id, max(seconds) FROM events WHERE flow_id > decode($1, 'hex') "
                               "GROUP BY flow_id ORDER BY flow_id LIMIT $2::integer"
                             : "SELECT flow_id, max(seconds) FROM events WHERE $1 = '' "
                               "GROUP BY flow_id ORDER BY flow_id LIMIT $2::integer",
                     {{last}, {std::to_string(kPruneWindow)}}, true);
      std::string old, reached = cursor.after;
      uint32_t taken = 0;
      bool full = false;
      for (int i = 0; i < r.rows() && !full; ++i) {
        const std::string flow = r.bytes(i, 0);
        const std::string flowHex = hex(reinterpret_cast<const uint8_t*>(flow.data()), flow.size());
        if (r.integer(i, 1) < static_cast<int64_t>(beforeSeconds)) {
          if (taken == maxTransactions) {
            full = true;
            continue;
          }
          old += (taken++ == 0 ? "" : ",") + flowHex;
        }
        reached = ">" + flowHex;
      }
      PruneStep step;
      if (taken > 0) {
        const auto start = std::chrono::steady_clock::now();
        // Checked again as they go: an event may have arrived since they were chosen.
        Result d = run((std::string("WITH d AS (DELETE FROM events WHERE flow_id IN (SELECT flow_id FROM events "
                                    "WHERE flow_id = ANY(") + kFlowList + ") GROUP BY flow_id "
                                    "HAVING max(seconds) < $2::bigint) RETURNING flow_id) "
                                    "SELECT count(DISTINCT flow_id), count(*) FROM d").c_str(),
                       {{old}, {std::to_string(beforeSeconds)}}, true);
        step.transactions = static_cast<uint64_t>(d.integer(0, 0));
        step.events = static_cast<uint64_t>(d.integer(0, 1));
        step.writeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      }
      cursor.after = reached;
      cursor.done = !full && r.rows() < kPruneWindow;
      return step;
    });
  }

 private:
  void streamEvents(const EventFilter& filter, const EventSink& each) {
    // The filter's values go into the cursor's text: the FlowID as hex, times and the
    // limit as numbers, so nothing of them is read as SQL.
    std::string sql = std::string("DECLARE ttserver_events NO SCROLL CURSOR FOR SELECT ") + kEventColumns +
                      " FROM events WHERE true";
    if (filter.flowId) {
      const std::string& f = *filter.flowId;
      sql += " AND flow_id = decode('" + hex(reinterpret_cast<const uint8_t*>(f.data()), f.size()) + "', 'hex')";
    }
    if (filter.sinceSeconds || filter.untilSeconds) {
      sql += " AND flow_id IN (SELECT flow_id FROM events GROUP BY flow_id HAVING true";
      if (filter.sinceSeconds) sql += " AND max(seconds) >= " + std::to_string(*filter.sinceSeconds);
      if (filter.untilSeconds) sql += " AND min(seconds) <= " + std::to_string(*filter.untilSeconds);
      sql += ")";
    }
    sql += " ORDER BY flow_id, seconds, fraction, id";
    if (filter.limit) sql += " LIMIT " + std::to_string(*filter.limit);
    exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    exec(sql.c_str());
    const std::string fetch = "FETCH FORWARD " + std::to_string(kFetchRows) + " FROM ttserver_events";
    StoredEvent se;
    for (bool more = true; more;) {
      Result r = run(fetch.c_str(), {}, true);
      for (int i = 0; i < r.rows() && more; ++i) {
        eventOfRow(r, i, se);
        more = each(se);
      }
      if (r.rows() < kFetchRows) more = false;
    }
    exec("COMMIT");
  }

  // A reader's check: the database holds this program's schema, which it never makes.
  void checkSchema() {
    Result t = run("SELECT to_regclass('ttserver_schema') IS NOT NULL", {}, false);
    if (PQgetvalue(t.get(), 0, 0)[0] != 't')
      throw std::runtime_error("the database " + describe_ + " holds no ttserver store");
    Result r = run("SELECT max(version) FROM ttserver_schema", {}, true);
    const int version = r.null(0, 0) ? 0 : static_cast<int>(r.integer(0, 0));
    if (version > kSchemaVersion)
      throw std::runtime_error("the database " + describe_ + " has schema version " + std::to_string(version) +
                               ", newer than this ttserver knows (up to " + std::to_string(kSchemaVersion) +
                               "); use a newer ttserver");
    if (version < kSchemaVersion)
      throw std::runtime_error("the database " + describe_ + " has the older schema version " +
                               std::to_string(version) + "; a ttserver that takes events upgrades it");
  }

  // Runs f under the store's lock; a retriable failure ends the transaction, drops the
  // connection if it broke, and runs f again, pausing longer each time, until kRetryFor
  // has passed. The connection serves one caller at a time (a viewer may query while
  // the writer stores).
  template <class F>
  auto withRetry(F f) -> decltype(f()) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto giveUp = std::chrono::steady_clock::now() + kRetryFor;
    auto pause = std::chrono::milliseconds(20);
    for (;;) {
      try {
        if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) connect();
        return f();
      } catch (const PgError& e) {
        abandon();
        if (!e.retriable || std::chrono::steady_clock::now() + pause > giveUp) throw std::runtime_error(e.what());
        std::fprintf(stderr, "ttserver: %s; trying again\n", e.what());
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      } catch (...) {
        abandon();
        throw;
      }
    }
  }

  // Ends what a failed call left open, so nothing of it reaches a later commit: the
  // transaction is rolled back, or the connection closed when it is in no state to
  // take a ROLLBACK (inside a COPY, say).
  void abandon() {
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) return;
    PGTransactionStatusType t = PQtransactionStatus(conn_);
    if (t == PQTRANS_IDLE) return;
    if (t == PQTRANS_INTRANS || t == PQTRANS_INERROR) {
      Result r(PQexec(conn_, "ROLLBACK"));
      if (r.get() != nullptr && PQresultStatus(r.get()) == PGRES_COMMAND_OK) return;
    }
    PQfinish(conn_);
    conn_ = nullptr;
  }

  void connect() {
    PQfinish(conn_);
    // The URI comes last, so what it says wins over these defaults.
    const char* keys[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
    const char* values[] = {"10", "ttserver", uri_.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (conn_ == nullptr) throw PgError("postgresql: out of memory", false);
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string why = PQerrorMessage(conn_);
      while (!why.empty() && why.back() == '\n') why.pop_back();
      throw PgError("cannot connect to " + describeUri() + ": " + why, true);
    }
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    // A reader's connection cannot write, whatever a statement says.
    if (reader_) exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
    describe_ = describeUri();
    staged_ = false;
  }

  // What the start line shows: never the password the URI may carry.
  std::string describeUri() const {
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
      size_t scheme = uri_.find("://");
      size_t at = uri_.find('@');
      size_t slash = uri_.find('/', scheme == std::string::npos ? 0 : scheme + 3);
      if (scheme != std::string::npos && at != std::string::npos && (slash == std::string::npos || at < slash))
        return uri_.substr(0, scheme + 3) + "..." + uri_.substr(at);
      return uri_;
    }
    return std::string("postgresql://") + PQuser(conn_) + "@" + PQhost(conn_) + ":" + PQport(conn_) + "/" +
           PQdb(conn_);
  }

  // Sends sql with its parameters; a binary answer brings bytea as raw bytes and
  // integers in network order. A failure throws, retriable when the connection broke
  // or the transaction lost a conflict.
  Result run(const char* sql, const std::vector<Param>& params, bool binaryResult) {
    if (!send(sql, params, binaryResult)) fail(nullptr, sql);
    Result r(PQgetResult(conn_));
    while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
    check(r, sql);
    return r;
  }
  bool send(const char* sql, const std::vector<Param>& params, bool binaryResult) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Param& p : params) {
      values.push_back(p.value.c_str());
      lengths.push_back(static_cast<int>(p.value.size()));
      formats.push_back(p.binary ? 1 : 0);
    }
    return PQsendQueryParams(conn_, sql, static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                             formats.data(), binaryResult ? 1 : 0) != 0;
  }
  void exec(const char* sql) { check(Result(PQexec(conn_, sql)), sql); }

  void check(const Result& r, const char* sql) {
    ExecStatusType st = r.get() != nullptr ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_SINGLE_TUPLE || st == PGRES_COPY_IN) return;
    fail(r.get(), sql);
  }
  [[noreturn]] void fail(const PGresult* r, const char* sql) {
    const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    std::string code = state != nullptr ? state : "";
    const char* primary = r != nullptr ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string why = primary != nullptr ? primary : PQerrorMessage(conn_);
    why = why.substr(0, why.find('\n'));
    std::string what(sql);
    what = what.substr(0, std::min(what.find_first_of("( "), size_t{40}));
    bool again = PQstatus(conn_) != CONNECTION_OK || code.compare(0, 2, "08") == 0 ||
                 code.compare(0, 2, "40") == 0 || code.compare(0, 3, "57P") == 0;
    throw PgError("postgresql: " + what + " failed: " + why, again);
  }

  // Calls each(result, row) for every row of a binary answer, taking rows one at a
  // time so that a large answer never sits whole in memory.
  template <class Each>
  void eachRow(const char* sql, const std::vector<Param>& params, Each each) {
    if (!send(sql, params, true)) fail(nullptr, sql);
    PQsetSingleRowMode(conn_);
    // Every result is taken, also after a failure, so the connection is ready again.
    bool failed = false;
    Result error;
    std::exception_ptr thrown;
    for (;;) {
      Result r(PQgetResult(conn_));
      if (r.get() == nullptr) break;
      if (failed) continue;
      ExecStatusType st = PQresultStatus(r.get());
      if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
        try {
          for (int i = 0; i < r.rows(); ++i) each(r, i);
        } catch (...) {
          failed = true;
          thrown = std::current_exception();
        }
      } else {
        failed = true;
        error = std::move(r);
      }
    }
    if (thrown) std::rethrow_exception(thrown);
    if (failed || PQstatus(conn_) != CONNECTION_OK) fail(error.get(), sql);
  }

  void upgradeSchema() {
    exec("BEGIN");
    exec(kSchemaLock);
    exec("CREATE TABLE IF NOT EXISTS ttserver_schema(version integer NOT NULL)");
    Result r = run("SELECT max(version) FROM ttserver_schema", {}, true);
    int version = r.null(0, 0) ? 0 : static_cast<int>(r.integer(0, 0));
    if (version > kSchemaVersion) {
      PQclear(PQexec(conn_, "ROLLBACK"));
      throw std::runtime_error("the database " + describe_ + " has schema version " + std::to_string(version) +
                               ", newer than this ttserver knows (up to " + std::to_string(kSchemaVersion) +
                               "); use a newer ttserver");
    }
    for (int v = version; v < kSchemaVersion; ++v) exec(kUpgrades[v]);
    if (version < kSchemaVersion) {
      exec("DELETE FROM ttserver_schema");
      run("INSERT INTO ttserver_schema(version) VALUES($1::integer)", {{std::to_string(kSchemaVersion)}}, false);
    }
    exec("COMMIT");
  }

  InsertResult insertOnce(const std::vector<IncomingEvent>& events) {
    if (!staged_) {
      exec(kStaging);
      staged_ = true;
    }
    InsertResult result;
    exec("BEGIN");
    std::set<SessionId> sessions;
    for (const IncomingEvent& in : events) sessions.insert(in.session);
    std::string list;
    for (const SessionId& sid : sessions) {
      if (!list.empty()) list += ',';
      list += hex(sid.data(), sid.size());
    }
    std::map<SessionId, uint64_t> marks;
    for (const SessionId& sid : sessions) marks[sid] = 0;
    {
      Result r = run(kReadMarks, {{list}}, true);
      for (int i = 0; i < r.rows(); ++i) marks[sessionOf(r.bytes(i, 0))] = static_cast<uint64_t>(r.integer(i, 1));
    }

    // Only the next seq of a session is stored, as in every store: lower ones are
    // held already, and a higher one (a stale connection overtaking) comes again.
    std::map<SessionId, uint64_t> next = marks;
    uint64_t staged = 0;
    CopyRows copy;
    bool copying = false;
    auto flush = [&](bool last) {
      if (!copying) {
        Result r(PQexec(conn_, "COPY events_in FROM STDIN (FORMAT binary)"));
        check(r, "COPY events_in");
        copying = true;
      }
      std::string& buf = copy.buffer();
      if (last) copy.end();
      if (!buf.empty() && PQputCopyData(conn_, buf.data(), static_cast<int>(buf.size())) != 1) fail(nullptr, "COPY");
      buf.clear();
      if (last) {
        if (PQputCopyEnd(conn_, nullptr) != 1) fail(nullptr, "COPY");
        Result r(PQgetResult(conn_));
        check(r, "COPY events_in");
        while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
      }
    };
    for (const IncomingEvent& in : events) {
      uint64_t& mark = next[in.session];
      if (!isNextInLine(mark, in.seq, result)) continue;
      const Event& e = in.event;
      copy.row();
      copy.int4(static_cast<int32_t>(staged));
      copy.bytes(in.session.data(), in.session.size());
      copy.int8(static_cast<int64_t>(in.seq));
      copy.bytes(flowIdOf(e));
      copy.int4(e.type);
      copy.int8(e.seconds);
      copy.int8(e.fraction);
      copy.int4(e.blocked);
      copy.int4(e.horizontalCallerType);
      copy.int4(e.verticalCallerType);
      copy.bytesOrNull(e.transactionId);
      copy.bytesOrNull(e.horizontalLinkId);
      copy.bytesOrNull(e.verticalLinkId);
      copy.bytes(encodeEventLists(e));
      copy.bytesOrNull(valueOf(e.horizontalStitchIds, "MessageID"));
      copy.bytesOrNull(valueOf(e.horizontalStitchIds, "ZKMBID"));
      copy.bytesOrNull(sfidOf(e));
      mark = in.seq;
      ++staged;
      if (copy.buffer().size() >= kCopyChunk) flush(false);
    }
    if (staged > 0) {
      flush(true);
      Result joined = run(kJoin, {}, false);
      uint64_t inserted = std::strtoull(PQcmdTuples(joined.get()), nullptr, 10);
      result.stored = inserted;
      result.duplicates += staged - inserted;
      std::string raise;
      for (const auto& [sid, mark] : next) {
        if (mark == marks[sid]) continue;
        if (!raise.empty()) raise += ',';
        raise += hex(sid.data(), sid.size()) + ":" + std::to_string(static_cast<int64_t>(mark));
      }
      Result r = run(kRaiseMarks, {{raise}}, true);
      for (int i = 0; i < r.rows(); ++i) marks[sessionOf(r.bytes(i, 0))] = static_cast<uint64_t>(r.integer(i, 1));
    }
    exec("COMMIT");
    result.marks = std::move(marks);
    return result;
  }

  std::string uri_;
  bool reader_;
  std::string describe_;
  std::mutex mutex_;  // guards conn_ and staged_: one statement at a time on the connection
  PGconn* conn_ = nullptr;
  bool staged_ = false;  // the connection has its staging table
};

}  // namespace

bool isPostgresUri(const std::string& db) {
  return db.compare(0, 13, "postgresql://") == 0 || db.compare(0, 11, "postgres://") == 0;
}

std::unique_ptr<Store> openPostgresStore(const std::string& uri, StoreAccess access) {
  return std::make_unique<PostgresStore>(uri, access);
}

std::unique_ptr<Store> openStore(const std::string& db, StoreAccess access) {
  return isPostgresUri(db) ? openPostgresStore(db, access) : openSqliteStore(db, access);
}

}  // namespace trelmon::tt
