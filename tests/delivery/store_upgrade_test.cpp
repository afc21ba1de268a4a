// Stores written by earlier versions of the SQLite layout are upgraded when opened, and
// then answer every query exactly as a new store holding the same events does.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "query/query_answer.h"
#include "store/common/row_assembly.h"
#include "temp_root.h"
#include "tt_samples.h"
#include "ttstore/store.h"

using namespace trelmon::testing;
using namespace trelmon::tt;

namespace {

// Layout 0 as the first version created it, and what layout 1 added.
const char* const kLayout0 = R"(
CREATE TABLE events(
  id INTEGER PRIMARY KEY, flow_id TEXT NOT NULL, type INTEGER, seconds INTEGER, fraction INTEGER,
  blocked INTEGER, h_caller INTEGER, v_caller INTEGER, transaction_id BLOB, h_link BLOB, v_link BLOB,
  lists BLOB, message_id BLOB, zkmbid BLOB, sfid BLOB);
CREATE INDEX events_flow ON events(flow_id, seconds, fraction);
CREATE INDEX events_message_id ON events(message_id) WHERE message_id IS NOT NULL;
CREATE INDEX events_zkmbid ON events(zkmbid) WHERE zkmbid IS NOT NULL;
CREATE INDEX events_sfid ON events(sfid) WHERE sfid IS NOT NULL;
CREATE TABLE sessions(id BLOB PRIMARY KEY, last_seq INTEGER NOT NULL);
CREATE TABLE bad_frames(id INTEGER PRIMARY KEY, at INTEGER, peer TEXT, reason TEXT);
)";
// Layout 1 adds session columns to `bad_frames` and a `transactions` table. It sets `user_version`
// to 1, while layout 0 leaves it at SQLite's default of 0.
const char* const kLayout1 = R"(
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
PRAGMA user_version=1;
)";

// Flows that link by message id, ZKMBID and SFID, one identifier seen twice in a flow
// (the earlier event arriving later), binary identifiers, and an event without FlowID.
std::vector<Event> fixture() {
  Event a0 = flowEvent("A", 5, 100, 7);
  // The explicit length of 4 keeps the embedded zero byte, which a C-string constructor would cut
  // off.
  a0.horizontalStitchIds = {{"QueueManagerName", "QM1"}, {"MessageID", std::string("\x01\x41\x00\xFF", 4)}};
  Event a1 = flowEvent("A", 3, 99, 3);  // earlier than a0, arrives after it
  a1.horizontalStitchIds = {{"MessageID", std::string("\x01\x41\x00\xFF", 4)}, {"ZKMBID", std::string(8, '\0')}};
  a1.horizontalLinkId = "SFID=77,FromSOCode=2,HopCount=0,Flow=RequestFlow";
  Event b0 = flowEvent("B", 5, 103);
  b0.horizontalStitchIds = {{"MessageID", std::string("\x01\x41\x00\xFF", 4)}, {"ZKMBID", std::string(8, '\0')}};
  b0.horizontalLinkId = "SFID=77,FromSOCode=3,HopCount=1,Flow=ResponseFlow";
  Event b1 = flowEvent("B", 4, 104);
  // A 300-byte transaction id, so that a long value is stored and rendered the same way in both
  // stores.
  b1.transactionId = std::string(300, 'x');
  Event none = flowEvent("", 3, 105);
  none.verticalLinkId.clear();
  none.horizontalStitchIds = {{"ZKMBID", std::string(8, '\0')}};
  Event c0 = flowEvent("C", 4, 106);
  c0.horizontalLinkId = "SFID=9,FromSOCode=1";
  return {a0, a1, b0, b1, none, c0};
}

// Every byte is 0x5A. The same session goes into the fresh store and into the old stores'
// `sessions` row, so the "mark" lines of `everyAnswer` can match.
SessionId session() {
  SessionId s{};
  s.fill(0x5A);
  return s;
}

// `sqlite3_exec` runs every statement in `sql`, so a whole layout script goes in one call.
// SQLite's error text is printed on failure.
void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err != nullptr ? err : "");
}

// An empty value becomes NULL, so the partial indexes (`WHERE ... IS NOT NULL`) leave those rows
// out. `SQLITE_TRANSIENT` makes SQLite copy the bytes before `v` goes away.
void bindOrNull(sqlite3_stmt* s, int i, const std::string& v) {
  if (v.empty())
    sqlite3_bind_null(s, i);
  else
    sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// A file in layout 0 (or 1, with the transaction rows that version kept) holding events.
void writeOldStore(const std::string& path, int layout, const std::vector<Event>& events) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  exec(db, kLayout0);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                "INSERT INTO events(flow_id,type,seconds,fraction,blocked,h_caller,v_caller,transaction_id,h_link,"
                "v_link,lists,message_id,zkmbid,sfid) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                -1, &s, nullptr),
            SQLITE_OK);
  for (const Event& e : events) {
    const std::string flow = flowIdOf(e);
    sqlite3_bind_blob(s, 1, flow.data(), static_cast<int>(flow.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 2, e.type);
    sqlite3_bind_int64(s, 3, e.seconds);
    sqlite3_bind_int64(s, 4, e.fraction);
    sqlite3_bind_int(s, 5, e.blocked);
    sqlite3_bind_int(s, 6, e.horizontalCallerType);
    sqlite3_bind_int(s, 7, e.verticalCallerType);
    bindOrNull(s, 8, e.transactionId);
    bindOrNull(s, 9, e.horizontalLinkId);
    bindOrNull(s, 10, e.verticalLinkId);
    const std::string lists = encodeEventLists(e);
    sqlite3_bind_blob(s, 11, lists.data(), static_cast<int>(lists.size()), SQLITE_TRANSIENT);
    bindOrNull(s, 12, valueOf(e.horizontalStitchIds, "MessageID"));
    bindOrNull(s, 13, valueOf(e.horizontalStitchIds, "ZKMBID"));
    bindOrNull(s, 14, sfidOf(e));
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  const SessionId sid = session();
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO sessions VALUES(?, ?)", -1, &s, nullptr), SQLITE_OK);
  sqlite3_bind_blob(s, 1, sid.data(), static_cast<int>(sid.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 2, static_cast<int64_t>(events.size()));
  ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
  sqlite3_finalize(s);
  exec(db, "INSERT INTO bad_frames(at, peer, reason) VALUES(100, '127.0.0.1:1', 'frame length 1 out of range')");
  if (layout == 1) {
    exec(db, kLayout1);
    // The rows version 1 kept: the names of the first event with them, the time span.
    // The rows version 1 kept (every value a blob): the names of the first event with
    // them, the time span, the count, whether the end arrived.
    exec(db, R"(INSERT INTO transactions SELECT flow_id, CAST('flow-' || CAST(flow_id AS TEXT) AS BLOB),
      CAST('group1' AS BLOB), CAST('host1' AS BLOB), CAST('Sarnet Message Broker' AS BLOB),
      CASE WHEN flow_id = X'41' THEN CAST('QM1' AS BLOB) END, min(seconds), 0, max(seconds), 0,
      count(*), max(type = 4), NULL, 0, 0 FROM events GROUP BY flow_id)");
    // `GROUP BY` can take the min and max seconds, but not the fractions that belong to them. So
    // flow A's fractions are set here, and the other flows keep 0.
    exec(db, "UPDATE transactions SET first_fraction = 3, last_fraction = 7 WHERE flow_id = X'41'");
  }
  sqlite3_close(db);
}

// Collects text and JSON renderings for all flows, flow A, flow B and the empty flow id. It then
// adds six transaction searches, the session marks and the bad-frame count into one string, so any
// difference between two stores shows up as a string mismatch.
std::string everyAnswer(Store& store) {
  std::string out;
  for (const std::optional<std::string>& flow : {std::optional<std::string>(), std::optional<std::string>("A"),
                                                 std::optional<std::string>("B"), std::optional<std::string>("")}) {
    QueryFilter filter;
    filter.flowId = flow;
    out += renderText(store, filter) + renderJson(store, filter);
  }
  const std::vector<TransactionQuery> searches = [] {
    // `q[0]` stays default, a search without criteria.
    std::vector<TransactionQuery> q(6);
    q[1].messageId = std::string("\x01\x41\x00\xFF", 4);
    q[2].zkmbid = std::string(8, '\0');
    q[3].sfid = "77";
    q[4].flowName = "flow-B";
    q[5].fromSeconds = 104;
    return q;
  }();
  for (const TransactionQuery& q : searches) {
    TransactionPage page = store.findTransactions(q);
    for (const TransactionSummary& t : page.items) out += summaryJson(t).dump() + "\n";
    // Recording `page.more` makes a difference in paging visible as well as a difference in items.
    out += page.more ? "more\n" : "end\n";
  }
  for (const auto& [sid, mark] : store.sessionMarks()) out += "mark " + std::to_string(mark) + "\n";
  out += "bad frames " + std::to_string(store.badFrameCount()) + "\n";
  return out;
}

}  // namespace

TEST(StoreUpgrade, OldLayoutsKeepTheirEventsAndAnswerAsANewStore) {
  TempRoot root;
  const std::vector<Event> events = fixture();
  std::string expected;
  {
    auto fresh = openSqliteStore(root.path() + "/new.db");
    std::vector<IncomingEvent> batch;
    for (size_t i = 0; i < events.size(); ++i) batch.push_back(IncomingEvent{session(), i + 1, events[i]});
    ASSERT_EQ(fresh->insertBatch(batch).stored, events.size());
    fresh->recordBadFrame("127.0.0.1:1", "frame length 1 out of range");
    expected = everyAnswer(*fresh);
  }
  // Guards against a vacuous pass, where two empty outputs would compare equal.
  ASSERT_NE(expected.find("FlowID=A"), std::string::npos) << expected;
  for (int layout : {0, 1}) {
    SCOPED_TRACE("layout " + std::to_string(layout));
    const std::string path = root.path() + "/old" + std::to_string(layout) + ".db";
    writeOldStore(path, layout, events);
    // The first open upgrades the file in place, and its answers must already match.
    EXPECT_EQ(expected, everyAnswer(*openSqliteStore(path)));
    // Opened again: already upgraded, and still the same; new events go on from there.
    auto again = openSqliteStore(path);
    EXPECT_EQ(expected, everyAnswer(*again));
    Event d0 = flowEvent("A", 3, 107);
    // Sequence 7 follows the old `last_seq` of 6 for the same session.
    InsertResult more = again->insertBatch({IncomingEvent{session(), events.size() + 1, d0}});
    EXPECT_EQ(more.stored, 1u);
    std::optional<Transaction> a = again->transaction("A");
    ASSERT_TRUE(a.has_value());
    // The two fixture events of flow A plus `d0`.
    ASSERT_EQ(a->events.size(), 3u);
    // The old rows hold ids 1..6, so the new row must get 7, not restart at 1.
    EXPECT_EQ(a->events.back().id, static_cast<int64_t>(events.size()) + 1) << "ids go on after the old ones";
  }
}

TEST(StoreUpgrade, RefusesALayoutNewerThanItKnows) {
  TempRoot root;
  const std::string path = root.path() + "/future.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // `user_version` 99 is beyond any layout the store knows. Opening must throw rather than upgrade
  // or use the file.
  exec(db, "CREATE TABLE events(id INTEGER PRIMARY KEY); PRAGMA user_version=99;");
  sqlite3_close(db);
  EXPECT_THROW(openSqliteStore(path), std::runtime_error);
}
