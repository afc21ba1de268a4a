// The shared store: events, transactions, links, session marks and bad frames in a
// PostgreSQL database that several ttservers may write at once. The schema is
// described in pg_schema.cpp, the day partitions in pg_partitions.h.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "store/common/row_assembly.h"
#include "store/postgres/pg_batch.h"
#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_day_summaries.h"
#include "store/postgres/pg_figures.h"
#include "store/postgres/pg_operations.h"
#include "store/postgres/pg_partitions.h"
#include "store/postgres/pg_schema.h"
#include "store/postgres/pg_stored_summaries.h"
#include "store/postgres/pg_summaries.h"
#include "ttstore/flow_digest.h"
#include "ttstore/store.h"

namespace trelmon::tt {
namespace {

using namespace pg;

// Names are bytes: read as Latin-1 each byte is one character, so a search for part of
// a name stays a search of bytes, with only the ASCII letters folded to lower case.
std::string asciiFolded(const std::string& bytesExpression) {
  return "translate(convert_from(" + bytesExpression +
         ", 'LATIN1'), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')";
}

// A batch's statements go in two scripts, one round trip each, around the COPYs of
// its rows. Sessions are named by their hex, marks and counts are numbers, so the
// scripts hold nothing but what this store wrote into them.
//
// A batch holds its sessions' locks until it commits (taken in one order, so two
// servers never wait for each other in a circle): a server that receives a session's
// events while another stores them waits, then reads the marks that one raised (the
// read is a statement after the locks', so it sees what committed before it). The
// locks are keyed by "ttss" (in ASCII) and a hash of the session. Ids are drawn for
// every event of the batch; those of events not stored are gaps, as a rolled back
// batch leaves.
//
// A batch whose events all lie in one day writes that day's partitions directly, which
// spares routing each row: the script locks them (so retention cannot detach them
// before the commit) and then counts those still attached. When one was detached
// meanwhile, the rows go through the partitioned tables instead, which refuse them
// until the day is made again.
std::string beginBatchSql(const std::string& sessions, size_t events, std::optional<int64_t> day) {
  const std::string list = "string_to_array('" + sessions + "', ',')";
  std::string sql = "BEGIN;"
                    "SELECT count(pg_advisory_xact_lock(1953788787, h)) FROM "
                    "(SELECT DISTINCT hashtext(x) AS h FROM unnest(" + list + ") AS x ORDER BY 1) AS s;"
                    "SELECT encode(id, 'hex'), last_seq FROM sessions "
                    "WHERE id = ANY(ARRAY(SELECT decode(x, 'hex') FROM unnest(" + list + ") AS x));"
                    "SELECT nextval('events_id_seq') FROM generate_series(1, " + std::to_string(events) + ")";
  if (day) {
    std::string names;
    for (const char* table : {"events", "transactions", "links"})
      names += std::string(names.empty() ? "" : ",") + partitionOf(table, *day);
    sql += ";LOCK TABLE " + names + " IN ROW EXCLUSIVE MODE;"
           "SELECT count(*) FROM pg_inherits WHERE inhrelid::regclass::text = ANY(string_to_array('" + names +
           "', ','))";
  }
  return sql;
}
// The partitions a batch writes directly: those of its one day.
constexpr int kDayPartitions = 3;
// Marks only rise; raises holds "hex:seq" items. A batch that wrote days long closed
// leaves a row for each in late_writes (pg_day_summaries.h).
std::string raiseAndCommitSql(const std::string& raises, const std::set<int64_t>& lateDays) {
  std::string late;
  for (int64_t day : lateDays) late += (late.empty() ? "" : ",") + ("(" + std::to_string(day) + ")");
  return "INSERT INTO sessions(id, last_seq) "
         "SELECT decode(split_part(x, ':', 1), 'hex'), split_part(x, ':', 2)::bigint "
         "FROM unnest(string_to_array('" + raises + "', ',')) AS x ORDER BY 1 "
         "ON CONFLICT (id) DO UPDATE SET last_seq = GREATEST(sessions.last_seq, excluded.last_seq) "
         "RETURNING encode(id, 'hex'), last_seq;" +
         (late.empty() ? "" : "INSERT INTO late_writes(day) VALUES " + late + ";") + "COMMIT";
}

SessionId sessionOfHex(const std::string& text) {
  SessionId sid{};
  for (size_t i = 0; i < sid.size() && 2 * i + 1 < text.size(); ++i)
    sid[i] = static_cast<uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  return sid;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

// How long a failing store keeps trying before it gives the failure to the server.
constexpr auto kRetryFor = std::chrono::seconds(30);
// The newest page of all transactions is looked for among those that began in the
// last hour of the store first, then in a window this many times wider, and so on.
constexpr int64_t kFirstWindowSeconds = 3600;
constexpr int64_t kWindowGrowth = 8;

class PostgresStore final : public Store {
 public:
  PostgresStore(const std::string& uri, StoreAccess access)
      : reader_(access == StoreAccess::ReadOnly), conn_(uri, reader_), partitions_(conn_),
        summaries_(conn_, partitions_), summaryWriter_(conn_, partitions_) {
    std::lock_guard<std::mutex> lock(mutex_);
    conn_.connect();
    describe_ = conn_.describe();
    if (reader_) checkSchema(conn_, describe_); else prepareSchema(conn_, describe_);
  }

  std::string describe() const override { return describe_; }
  std::optional<uint64_t> sizeBytes() override {
    return withRetry([&] {
      Result r = conn_.run("SELECT pg_database_size(current_database())", {}, true);
      return std::optional<uint64_t>(static_cast<uint64_t>(r.integer(0, 0)));
    });
  }

  std::optional<StoreFigures> figures() override {
    return withRetry([&] { return std::optional<StoreFigures>(partitionFigures(conn_)); });
  }

  std::map<SessionId, uint64_t> sessionMarks() override {
    return withRetry([&] {
      std::map<SessionId, uint64_t> marks;
      conn_.eachRow("SELECT id, last_seq FROM sessions", {}, [&](const Result& r, int i) {
        marks[sessionOf(r.bytes(i, 0))] = static_cast<uint64_t>(r.integer(i, 1));
      });
      return marks;
    });
  }

  InsertResult insertBatch(const std::vector<IncomingEvent>& events) override {
    if (events.empty()) return {};
    std::set<int64_t> days;
    for (const IncomingEvent& in : events) days.insert(dayOf(in.event.seconds));
    return withRetry([&] {
      partitions_.ensure(days);
      return insertOnce(events);
    });
  }

  void recordBadFrame(const std::string& peer, const std::string& reason) override {
    insertBadFrame(nullptr, peer, reason);
  }
  void recordSessionBadFrame(const SessionId& session, const std::string& peer,
                             const std::string& reason) override {
    insertBadFrame(&session, peer, reason);
  }

  uint64_t badFrameCount() override {
    return withRetry([&] {
      Result r = conn_.run("SELECT (SELECT count(*) FROM bad_frames) + (SELECT count FROM bad_frames_dropped)", {},
                           true);
      return static_cast<uint64_t>(r.integer(0, 0));
    });
  }

  // Ids rise with every row (servers sharing the database draw from one sequence), so the
  // oldest rows are those below the newest id less keep: a range of the primary key.
  void keepNewestBadFrames(uint64_t keep) override {
    withRetry([&] {
      conn_.run("WITH gone AS (DELETE FROM bad_frames WHERE id <= (SELECT max(id) FROM bad_frames) - $1::bigint "
                "RETURNING 1) UPDATE bad_frames_dropped SET count = count + (SELECT count(*) FROM gone)",
                {{std::to_string(keep)}}, false);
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
        conn_.eachRow("SELECT flow_id, seconds, fraction, lists FROM events WHERE flow_id = $1 "
                      "ORDER BY flow_id, seconds, fraction, id", {bin(*filter.flowId)}, add);
      } else {
        conn_.eachRow("SELECT flow_id, seconds, fraction, lists FROM events ORDER BY flow_id, seconds, fraction, id",
                      {}, add);
      }
      return builder.finish(filter);
    });
  }

  TransactionPage findTransactions(const TransactionQuery& q) override {
    return withRetry([&] {
      Conditions c;
      auto byLink = [&](int kind, const std::string& value) {
        c.onShares("flow_id IN (SELECT flow_id FROM links WHERE kind = " + std::to_string(kind) +
                   " AND value = " + c.param(bin(value)) + ")");
      };
      if (q.flowId) c.onShares("flow_id = " + c.param(bin(*q.flowId)));
      if (q.messageId) byLink(0, *q.messageId);
      if (q.zkmbid) byLink(1, *q.zkmbid);
      if (q.sfid) byLink(2, *q.sfid);
      // A name matches whatever the case of its ASCII letters (as SQLite's search);
      // the bytes a name typed in hex spells match exactly.
      if (q.flowName) {
        std::string byName = "position(" + asciiFolded(c.param(bin(*q.flowName))) + " IN " +
                             asciiFolded("f.flow_name") + ") > 0";
        if (q.flowNameBytes)
          byName = "(" + byName + " OR position(" + c.param(bin(*q.flowNameBytes)) + " IN f.flow_name) > 0)";
        c.onFolded(byName);
      }
      if (q.fromSeconds) c.onFolded("f.last_seconds >= " + std::to_string(*q.fromSeconds));
      if (q.toSeconds) c.onFolded("f.first_seconds <= " + std::to_string(*q.toSeconds));
      const std::string tail = " ORDER BY f.first_seconds DESC, f.first_fraction DESC, f.flow_id DESC LIMIT " +
                               std::to_string(static_cast<uint64_t>(q.limit) + 1) + " OFFSET " +
                               std::to_string(std::min<uint64_t>(q.offset, INT64_MAX));
      const bool keyed = q.flowId || q.messageId || q.zkmbid || q.sfid;
      return keyed ? page(c.sql(tail), c.params, q.limit) : newestPage(c, tail, q);
    });
  }

  void eachTransaction(const std::optional<std::string>& flowName,
                       const std::function<void(const TransactionSummary&)>& each) override {
    withRetry([&] {
      Conditions c;
      if (flowName && !flowName->empty()) {
        const std::string name = c.param(bin(*flowName));
        c.onShares("flow_id IN (SELECT flow_id FROM transactions WHERE flow_name = " + name + ")");
        c.onFolded("f.flow_name = " + name);
      } else if (flowName) {
        c.onFolded("f.flow_name IS NULL");  // "" names the transactions without a name
      }
      conn_.eachRow(c.sql(""), c.params, [&](const Result& r, int i) { each(summaryOfRow(r, i)); });
      return 0;
    });
  }

  // From the day summaries; should they keep changing under the read, every
  // transaction is read once instead.
  FlowDigests flowDigests(const std::optional<std::string>& flowName, size_t maxNames) override {
    std::optional<FlowDigests> d = withRetry([&] { return summaries_.digests(flowName, maxNames); });
    return d ? std::move(*d) : StoreReader::flowDigests(flowName, maxNames);
  }

  uint64_t storeSummaries(const std::function<bool()>& stop) override {
    if (reader_) return 0;
    return withRetry([&] { return summaryWriter_.storeClosedDays(stop); });
  }
  // Not under the store's lock, which the call to interrupt holds.
  void interruptSummaries() override { conn_.cancel(); }

  std::optional<Transaction> transaction(const std::string& flowId) override {
    return withRetry([&] {
      Conditions c;
      c.onShares("flow_id = " + c.param(bin(flowId)));
      Result s = conn_.run(c.sql(""), c.params, true);
      if (s.rows() == 0) return std::optional<Transaction>();
      Transaction t;
      t.summary = summaryOfRow(s, 0);
      conn_.eachRow(std::string("SELECT ") + kEventColumns +
                        " FROM events WHERE flow_id = $1 ORDER BY seconds, fraction, id",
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
      for (int kind = 0; kind < 3; ++kind) {
        LinkBuilder builder(kLinkKinds[kind], filter, out);
        conn_.eachRow("SELECT value, flow_id, seconds FROM links WHERE kind = " + std::to_string(kind) +
                          " AND flow_id <> ''::bytea ORDER BY value, seconds, fraction, event_id",
                      {}, [&](const Result& r, int i) {
                        builder.add(r.bytes(i, 0), r.bytes(i, 1), static_cast<uint32_t>(r.integer(i, 2)));
                      });
        builder.finish();
      }
      return out;
    });
  }

  // Not retried: a second try would give again what each already had.
  void forEachEvent(const EventFilter& filter, const EventSink& each) override {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      if (!conn_.up()) conn_.connect();
      streamEvents(conn_, filter, each);
    } catch (const PgError& e) {
      conn_.abandon();
      throw std::runtime_error(e.what());
    } catch (...) {
      conn_.abandon();
      throw;
    }
  }

  CheckReport check() override {
    return withRetry([&] { return checkStore(conn_); });
  }

  // Retention by whole days: a step drops the oldest day that ends at or before the
  // cut, from every table. A transaction that goes on into a later day keeps its later
  // events, and its summary then covers those. maxTransactions does not apply: a day
  // goes whole, in one short detach.
  PruneStep pruneStep(uint32_t beforeSeconds, PruneCursor& cursor, uint32_t maxTransactions) override {
    (void)maxTransactions;
    return withRetry([&] {
      Partitions::Dropped d = partitions_.dropOldestBefore(beforeSeconds);
      PruneStep step;
      step.transactions = d.transactions;
      step.events = d.events;
      step.writeMs = d.writeMs;
      cursor.done = d.done;
      return step;
    });
  }

 private:
  TransactionPage page(const std::string& sql, const std::vector<Param>& params, uint32_t limit) {
    TransactionPage out;
    Result r = conn_.run(sql, params, true);
    for (int i = 0; i < r.rows(); ++i) {
      if (out.items.size() == limit) {
        out.more = true;
        break;
      }
      out.items.push_back(summaryOfRow(r, i));
    }
    return out;
  }

  // The newest transactions without a key to look them up by: only those with a share
  // that began in a window ending at the newest share are folded. Every transaction
  // that began in the window has such a share, and every other one began before it, so
  // when the window gives a full page that page is the true one; else the window widens.
  TransactionPage newestPage(const Conditions& c, const std::string& tail, const TransactionQuery& q) {
    std::string bounds = "SELECT max(first_seconds), min(first_seconds) FROM transactions";
    if (q.toSeconds) bounds += " WHERE first_seconds <= " + std::to_string(*q.toSeconds);
    Result b = conn_.run(bounds, {}, true);
    if (b.null(0, 0)) return {};
    const int64_t newest = b.integer(0, 0), oldest = b.integer(0, 1);
    for (int64_t width = kFirstWindowSeconds;; width *= kWindowGrowth) {
      const int64_t start = newest - width;
      if (start <= oldest) return page(c.sql(tail), c.params, q.limit);
      Conditions windowed = c;
      const std::string from = std::to_string(start);
      windowed.onShares("flow_id IN (SELECT flow_id FROM transactions WHERE first_seconds >= " + from + ")");
      windowed.onFolded("f.first_seconds >= " + from);
      TransactionPage p = page(windowed.sql(tail), windowed.params, q.limit);
      if (p.more) return p;
    }
  }

  InsertResult insertOnce(const std::vector<IncomingEvent>& events) {
    InsertResult result;
    std::set<SessionId> sessions;
    for (const IncomingEvent& in : events) sessions.insert(in.session);
    std::string list;
    std::map<SessionId, uint64_t> marks;
    for (const SessionId& sid : sessions) {
      if (!list.empty()) list += ',';
      list += hex(sid.data(), sid.size());
      marks[sid] = 0;
    }
    std::optional<int64_t> day = dayOf(events.front().event.seconds);
    if (!std::all_of(events.begin(), events.end(),
                     [&](const IncomingEvent& in) { return dayOf(in.event.seconds) == *day; }))
      day.reset();
    std::vector<Result> begun = conn_.runScript(beginBatchSql(list, events.size(), day));
    if (day && begun.at(5).number(0, 0) != kDayPartitions) day.reset();
    const Result& held = begun.at(2);
    for (int i = 0; i < held.rows(); ++i)
      marks[sessionOfHex(PQgetvalue(held.get(), i, 0))] = static_cast<uint64_t>(held.number(i, 1));
    const Result& drawn = begun.at(3);
    std::vector<int64_t> ids;
    for (int i = 0; i < drawn.rows(); ++i) ids.push_back(drawn.number(i, 0));
    std::sort(ids.begin(), ids.end());
    // Only the next seq of a session is stored, as in every store: lower ones are
    // held already, and a higher one (a stale connection overtaking) comes again.
    std::map<SessionId, uint64_t> next = marks;
    std::vector<StagedEvent> staged;
    for (const IncomingEvent& in : events) {
      uint64_t& mark = next[in.session];
      if (!isNextInLine(mark, in.seq, result)) continue;
      staged.push_back(StagedEvent{&in, ids.at(staged.size())});
      mark = in.seq;
    }
    if (staged.empty()) {
      conn_.exec("COMMIT");
    } else {
      writeBatch(conn_, staged, nowMs(), day);
      result.stored = staged.size();
      std::string raises;
      for (const auto& [sid, mark] : next) {
        if (mark == marks[sid]) continue;
        if (!raises.empty()) raises += ',';
        raises += hex(sid.data(), sid.size()) + ":" + std::to_string(static_cast<int64_t>(mark));
      }
      std::set<int64_t> lateDays;
      const int64_t now = nowMs() / 1000;
      for (const StagedEvent& e : staged)
        if (isLateDay(dayOf(e.in->event.seconds), now)) lateDays.insert(dayOf(e.in->event.seconds));
      std::vector<Result> raised = conn_.runScript(raiseAndCommitSql(raises, lateDays));
      const Result& r = raised.at(0);
      for (int i = 0; i < r.rows(); ++i)
        marks[sessionOfHex(PQgetvalue(r.get(), i, 0))] = static_cast<uint64_t>(r.number(i, 1));
    }
    result.marks = std::move(marks);
    return result;
  }

  void insertBadFrame(const SessionId* session, const std::string& peer, const std::string& reason) {
    withRetry([&] {
      const int64_t now = nowMs();
      std::vector<Param> params = {{std::to_string(now / 1000)}, {peer}, {reason}, {std::to_string(now)}};
      if (session != nullptr) {
        params.push_back(bin(std::string(reinterpret_cast<const char*>(session->data()), session->size())));
        conn_.run("INSERT INTO bad_frames(at, peer, reason, at_ms, session) "
                  "VALUES($1::bigint, $2, $3, $4::bigint, $5)", params, false);
      } else {
        conn_.run("INSERT INTO bad_frames(at, peer, reason, at_ms) VALUES($1::bigint, $2, $3, $4::bigint)", params,
                  false);
      }
      return 0;
    });
  }

  // Runs f under the store's lock; a retriable failure ends the transaction, drops the
  // connection if it broke, and runs f again, pausing longer each time, until kRetryFor
  // has passed. The connection serves one caller at a time (a viewer may query while
  // the writer stores). A row for a day whose partition is gone (another server's
  // retention dropped it) is tried again once the partitions are looked up afresh.
  template <class F>
  auto withRetry(F f) -> decltype(f()) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto giveUp = std::chrono::steady_clock::now() + kRetryFor;
    auto pause = std::chrono::milliseconds(20);
    for (;;) {
      try {
        if (!conn_.up()) conn_.connect();
        return f();
      } catch (const PgError& e) {
        conn_.abandon();
        // 23514: no partition took a row; 42P01: a day's partition is gone.
        const bool noPartition = e.state == "23514" || e.state == "42P01";
        if (noPartition) partitions_.forget();
        if (!(e.retriable || noPartition) || std::chrono::steady_clock::now() + pause > giveUp)
          throw std::runtime_error(e.what());
        std::fprintf(stderr, "ttserver: %s; trying again\n", e.what());
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      } catch (...) {
        conn_.abandon();
        throw;
      }
    }
  }

  const bool reader_;
  std::string describe_;
  std::mutex mutex_;  // guards the connection and what it holds: one statement at a time
  Connection conn_;
  Partitions partitions_;   // the days conn_ has seen made
  DaySummaries summaries_;  // the closed days' flow digests
  DaySummaryWriter summaryWriter_;  // what this store last saw of stale stored summaries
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
