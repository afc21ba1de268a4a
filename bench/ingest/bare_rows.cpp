// A bare SQLite loop writing the store's rows into a head block: per commit, each
// transaction's row (its key from a map in memory, as the store's writer keeps it),
// its events (in the forms of the head's layout: compact lists, the FlowID's vertical
// link as an empty blob), and each identifier once per transaction.
#include "bare_rows.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "store/sqlite/block_rows.h"
#include "ttstore/store.h"

namespace ingest {
namespace {

using trelmon::tt::Event;

// ?7 and ?8 fill both the first and the last time, so a new transaction starts with its first
// event's time at both ends and a count of 1. ?9 is the key taken from lastTx.
const char* const kInsertTransaction =
    "INSERT INTO transactions(flow_id, flow_name, execution_group, server, component, queue_manager,"
    " first_seconds, first_fraction, last_seconds, last_fraction, event_count, ended, received_first, received_last,"
    " tx) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?7, ?8, 1, 0, 0, 0, ?9)";
const char* const kUpdateTransaction = "UPDATE transactions SET event_count = event_count + 1 WHERE tx = ?1";
// The twelve placeholders are bound by position, 1 to 12, in commitBatch.
const char* const kInsertEvent =
    "INSERT INTO events(tx,type,seconds,fraction,blocked,h_caller,v_caller,transaction_id,h_link,v_link,lists,id)"
    " VALUES(?,?,?,?,?,?,?,?,?,?,?,?)";
const char* const kInsertLink =
    "INSERT INTO links(kind, value, tx, first_seconds, first_fraction, first_id) VALUES(?,?,?,?,?,?)";

// An empty value is stored as NULL. SQLITE_STATIC makes SQLite use v's bytes without copying, so
// they must stay valid until run() has stepped the statement.
void bindBytes(sqlite3_stmt* s, int i, std::string_view v) {
  if (v.empty())
    sqlite3_bind_null(s, i);
  else
    sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

// The statement is reset right after its step so it can be bound again for the next row. Bindings
// survive a reset, so each caller rebinds every parameter.
void run(sqlite3* db, sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// value views bytes of an event in the batch, so a row is valid only during its commitBatch. key
// orders by kind, value and tx first, so duplicates sit next to each other, then by time and id,
// so the earliest comes first.
struct LinkRow {
  int kind;
  std::string_view value;
  int64_t tx, id;
  uint32_t seconds, fraction;
  auto key() const { return std::tie(kind, value, tx, seconds, fraction, id); }
};

}  // namespace

struct BareWriter::Impl {
  sqlite3* db = nullptr;
  sqlite3_stmt *insert = nullptr, *update = nullptr, *event = nullptr, *link = nullptr;
  int64_t lastId = 0, lastTx = 0;  // the highest event id and key given (the file is new)
  std::unordered_map<std::string, int64_t> txOfFlow;  // every transaction of the file
  // Its keys view the batch's events, which is why it is cleared at every commit, while txOfFlow
  // owns copies of its keys.
  std::unordered_map<std::string_view, int64_t> txOf;  // the commit's
  std::vector<LinkRow> links;
  std::string lists;
};

BareWriter::BareWriter(const std::string& path, bool scratch) : impl_(new Impl) {
  // Opening and at once releasing the store creates its directory and head block. The block file
  // is then opened directly.
  trelmon::tt::openSqliteStore(path).reset();  // the store's layout: a directory with its head block
  sqlite3_open((path + "/000001.block").c_str(), &impl_->db);
  // A negative cache_size is in KiB: 64 MiB for a scratch block, 16 MiB otherwise.
  sqlite3_exec(impl_->db,
               scratch ? "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-65536;"
                       : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                         "PRAGMA wal_autocheckpoint=10000; PRAGMA cache_size=-16384;",
               nullptr, nullptr, nullptr);
  // The first statement that fails to prepare throws with SQLite's message.
  for (auto [sql, stmt] : {std::pair{kInsertTransaction, &impl_->insert}, std::pair{kUpdateTransaction, &impl_->update},
                           std::pair{kInsertEvent, &impl_->event}, std::pair{kInsertLink, &impl_->link}})
    if (sqlite3_prepare_v2(impl_->db, sql, -1, stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(impl_->db));
}

BareWriter::~BareWriter() {
  // Finalizing a null statement is a no-op in SQLite.
  for (sqlite3_stmt* s : {impl_->insert, impl_->update, impl_->event, impl_->link}) sqlite3_finalize(s);
  sqlite3_close(impl_->db);
  delete impl_;
}

void BareWriter::write(const std::vector<Event>& events, size_t batch) {
  // batch must be at least 1. For example, 20000 events at 8192 make commits of 8192, 8192 and
  // 3616.
  for (size_t at = 0; at < events.size(); at += batch) commitBatch(&events[at], std::min(batch, events.size() - at));
}

void BareWriter::commitBatch(const Event* first, size_t n) {
  Impl& m = *impl_;
  sqlite3_exec(m.db, "BEGIN", nullptr, nullptr, nullptr);
  m.txOf.clear();
  m.links.clear();
  for (const Event* e = first; e != first + n; ++e) {
    std::string_view flow = trelmon::tt::flowIdView(*e);
    // The first time a flow appears in a commit, try_emplace offers lastTx + 1 as its key. If the
    // flow is new to the file, that key is taken and a transaction row is inserted. If the file
    // already knows the flow, the old key is kept. For example, with lastTx at 7, a new flow gets
    // 8, while a flow keyed 3 in an earlier commit gets an update to key 3.
    auto [it, added] = m.txOf.try_emplace(flow, 0);
    if (added) {
      auto [known, isNew] = m.txOfFlow.try_emplace(std::string(flow), m.lastTx + 1);
      it->second = known->second;
      if (isNew) {
        ++m.lastTx;
        sqlite3_stmt* t = m.insert;
        // An empty FlowID is bound as a zero-length blob, not NULL, and "" avoids passing a view's
        // possibly null data pointer.
        sqlite3_bind_blob(t, 1, flow.empty() ? "" : flow.data(), static_cast<int>(flow.size()), SQLITE_STATIC);
        bindBytes(t, 2, trelmon::tt::valueView(e->verticalContext, "TransactionName"));
        bindBytes(t, 3, trelmon::tt::valueView(e->verticalContext, "ApplicationName"));
        bindBytes(t, 4, trelmon::tt::valueView(e->verticalContext, "ServerName"));
        bindBytes(t, 5, trelmon::tt::valueView(e->verticalContext, "ComponentName"));
        bindBytes(t, 6, trelmon::tt::valueView(e->horizontalStitchIds, "QueueManagerName"));
        sqlite3_bind_int64(t, 7, e->seconds);
        sqlite3_bind_int64(t, 8, e->fraction);
        sqlite3_bind_int64(t, 9, it->second);
        run(m.db, t);
      } else {
        sqlite3_bind_int64(m.update, 1, it->second);
        run(m.db, m.update);
      }
    }
    const int64_t tx = it->second;
    sqlite3_stmt* s = m.event;
    sqlite3_bind_int64(s, 1, tx);
    sqlite3_bind_int(s, 2, e->type);
    sqlite3_bind_int64(s, 3, e->seconds);
    sqlite3_bind_int64(s, 4, e->fraction);
    sqlite3_bind_int(s, 5, e->blocked);
    sqlite3_bind_int(s, 6, e->horizontalCallerType);
    sqlite3_bind_int(s, 7, e->verticalCallerType);
    bindBytes(s, 8, e->transactionId);
    bindBytes(s, 9, e->horizontalLinkId);
    if (trelmon::tt::elidesVerticalLink(e->verticalLinkId, flow))
      sqlite3_bind_blob(s, 10, "", 0, SQLITE_STATIC);
    else
      bindBytes(s, 10, e->verticalLinkId);
    // A single buffer is reused for each event, which is fine with SQLITE_STATIC because the row
    // is stepped before the next clear.
    m.lists.clear();
    trelmon::tt::appendCompactLists(*e, m.lists);
    sqlite3_bind_blob(s, 11, m.lists.data(), static_cast<int>(m.lists.size()), SQLITE_STATIC);
    // Ids run on from lastId, so in a new file they start at 1 and have no gaps.
    const int64_t id = ++m.lastId;
    sqlite3_bind_int64(s, 12, id);
    run(m.db, s);
    const std::string_view values[] = {trelmon::tt::valueView(e->horizontalStitchIds, "MessageID"),
                                       trelmon::tt::valueView(e->horizontalStitchIds, "ZKMBID"),
                                       trelmon::tt::sfidView(*e)};
    // Link kinds 0, 1 and 2 are MessageID, ZKMBID and the sfidView value. Empty values get no row.
    for (int kind = 0; kind < 3; ++kind)
      if (!values[kind].empty()) m.links.push_back(LinkRow{kind, values[kind], tx, id, e->seconds, e->fraction});
  }
  std::sort(m.links.begin(), m.links.end(), [](const LinkRow& a, const LinkRow& b) { return a.key() < b.key(); });
  for (size_t i = 0; i < m.links.size(); ++i) {
    const LinkRow& l = m.links[i];
    // Duplicates are dropped only within one commit, so the same identifier of a transaction can
    // get another row in a later commit.
    if (i > 0 && m.links[i - 1].kind == l.kind && m.links[i - 1].value == l.value && m.links[i - 1].tx == l.tx)
      continue;  // the identifier's first appearance in its transaction only
    sqlite3_bind_int(m.link, 1, l.kind);
    bindBytes(m.link, 2, l.value);
    sqlite3_bind_int64(m.link, 3, l.tx);
    sqlite3_bind_int64(m.link, 4, l.seconds);
    sqlite3_bind_int64(m.link, 5, l.fraction);
    sqlite3_bind_int64(m.link, 6, l.id);
    run(m.db, m.link);
  }
  // The highest id given is written in the same exec as COMMIT, so it commits together with the
  // rows.
  const std::string last = "UPDATE event_ids SET last = " + std::to_string(m.lastId) + "; COMMIT";
  if (sqlite3_exec(m.db, last.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(m.db));
}

}  // namespace ingest
