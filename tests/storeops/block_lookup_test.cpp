// Lookups by key across the blocks of a store: by FlowID and by identifier, in the
// head (no random-key index), in a sealed block with its key filter, in a block sealed
// without one and in a head with the random keys (both as an earlier version wrote
// them); and the key filter itself, which never says no to a key it holds.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "earlier_block.h"
#include "store/sqlite/block_filter.h"
#include "storeops_fixture.h"
#include "waiting.h"

using namespace trelmon::testing;
namespace tt = trelmon::tt;
namespace fs = std::filesystem;

namespace {

void execIn(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// name-a and name-b share the message id msg-name. name-a's first batch brings its
// event at +10 (b's at +5), its second one an earlier event at +1: the identifier's
// first appearance is a's at +1, so the link runs from a to b. A block that kept
// a's first row (+10) instead would link b to a.
std::vector<std::vector<tt::IncomingEvent>> linkedPair(const std::string& name, uint8_t tag, uint64_t& seq) {
  auto event = [&](const std::string& flow, uint32_t at, int i) {
    tt::Event e = flowEvent(flow, i == 0 ? 5 : 3, kNewTime + at);
    e.transactionId = std::to_string(i);
    e.horizontalStitchIds = {{"MessageID", "msg-" + name}};
    return tt::IncomingEvent{session(tag), seq++, e};
  };
  std::vector<tt::IncomingEvent> first{event(name + "-a", 10, 0), event(name + "-b", 5, 0)};
  std::vector<tt::IncomingEvent> second{event(name + "-a", 1, 1)};
  return {first, second};
}

void storePair(tt::Store& store, const std::string& name, uint8_t tag, uint64_t& seq) {
  for (const auto& batch : linkedPair(name, tag, seq)) ASSERT_EQ(store.insertBatch(batch).stored, batch.size());
}

int64_t sqliteNumber(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* s = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

bool allSealed(const std::string& dir) {
  const std::string c = readFile(dir + "/catalogue");
  return c.find(" sealing ") == std::string::npos;
}

// The pair's transactions and link, as every reader of the store finds them.
void expectPairFound(tt::Store& reader, const std::string& name) {
  SCOPED_TRACE(name);
  std::optional<tt::Transaction> a = reader.transaction(name + "-a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->events.size(), 2u);
  EXPECT_EQ(a->summary.eventCount, 2u);
  ASSERT_TRUE(reader.transaction(name + "-b").has_value());
  tt::QueryFilter byFlow;
  byFlow.flowId = name + "-b";
  std::vector<tt::Link> links = reader.links(byFlow);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].value, "msg-" + name);
  EXPECT_EQ(links[0].fromFlow, name + "-a");
  EXPECT_EQ(links[0].toFlow, name + "-b");
  tt::TransactionQuery byMessage;
  byMessage.messageId = "msg-" + name;
  byMessage.limit = 10;
  EXPECT_EQ(reader.findTransactions(byMessage).items.size(), 2u);
}

}  // namespace

// Three events a block: "early" and "filtered" are sealed (then "early"'s block is
// made what the previous version's seal wrote, without the filter that versions
// before it did not add), "head" stays in the head.
TEST(BlockLookup, FindsByFlowIdAndIdentifierInTheHeadAndInSealedBlocksWithAndWithoutAFilter) {
  TempRoot root;
  const std::string dir = root.path() + "/events.db";
  tt::BlockStoreOptions small;
  small.blockEvents = 3;
  auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, small);
  uint64_t seq = 1;
  for (const char* name : {"early", "filtered", "head"}) storePair(*store, name, 0xA1, seq);
  ASSERT_TRUE(eventually([&] { return allSealed(dir); }, std::chrono::seconds(30))) << readFile(dir + "/catalogue");
  execIn(dir + "/000001.block", "DROP TABLE key_filter");
  makeEarlierVersionBlock(dir + "/000001.block");
  auto reader = tt::openStore(dir, tt::StoreAccess::ReadOnly);
  for (const char* name : {"early", "filtered", "head"}) {
    expectPairFound(*reader, name);
    expectPairFound(*store, name);
  }
  EXPECT_FALSE(reader->transaction("nowhere").has_value());
  // The filtered block says no to a key it lacks and yes to its own.
  sqlite3* block = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir + "/000002.block").c_str(), &block, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_TRUE(tt::blockMayHold(block, tt::FilterKey::Flow, "filtered-a"));
  EXPECT_TRUE(tt::blockMayHold(block, tt::FilterKey::MessageId, "msg-filtered"));
  EXPECT_FALSE(tt::blockMayHold(block, tt::FilterKey::Flow, "early-a"));
  sqlite3_close(block);
}

// A head with the random keys, as an earlier version made it (a block as the previous
// version sealed it is one, without its filter; layout 3): it takes writes in its own
// layout, then is sealed with a filter, and the catalogue takes this version's shape.
// Its events read alike beside the blocks of this version's layout.
TEST(BlockLookup, AHeadWithRandomKeysTakesWritesAndIsSealedWithAFilter) {
  TempRoot root;
  const std::string made = root.path() + "/made", dir = root.path() + "/events.db";
  {
    tt::BlockStoreOptions small;
    small.blockEvents = 3;
    auto store = tt::openSqliteStore(made, tt::StoreAccess::ReadWrite, small);
    uint64_t seq = 1;
    for (const char* name : {"first", "second"}) storePair(*store, name, 0xB2, seq);
    ASSERT_TRUE(eventually([&] { return allSealed(made); }, std::chrono::seconds(30)));
  }
  fs::create_directories(dir);
  fs::copy_file(made + "/000001.block", dir + "/000001.block");
  execIn(dir + "/000001.block", "DROP TABLE key_filter");
  makeEarlierVersionBlock(dir + "/000001.block");
  std::ofstream(dir + "/catalogue") << "ttserver-block-store 1\nnext 2\nblock 1 head " << std::time(nullptr)
                                    << " 0 0 0 0\nend\n";
  uint64_t seq = 1;  // a new session
  {
    auto store = tt::openSqliteStore(dir);  // large blocks: the old head takes the pair
    storePair(*store, "later", 0xB3, seq);
    storePair(*store, "first", 0xB3, seq);  // a transaction the head had: its row grows
  }
  tt::BlockStoreOptions small;
  small.blockEvents = 3;
  auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, small);
  storePair(*store, "newest", 0xB3, seq);
  ASSERT_TRUE(eventually([&] { return allSealed(dir); }, std::chrono::seconds(30))) << readFile(dir + "/catalogue");
  EXPECT_EQ(readFile(dir + "/catalogue").rfind("ttserver-block-store 2\n", 0), 0u) << readFile(dir + "/catalogue");
  sqlite3* block = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir + "/000001.block").c_str(), &block, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_TRUE(tt::blockMayHold(block, tt::FilterKey::Flow, "later-a"));
  EXPECT_FALSE(tt::blockMayHold(block, tt::FilterKey::Flow, "newest-a"));
  sqlite3_close(block);
  auto reader = tt::openStore(dir, tt::StoreAccess::ReadOnly);
  for (const char* name : {"later", "newest"}) expectPairFound(*reader, name);
  std::optional<tt::Transaction> first = reader->transaction("first-a");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->events.size(), 4u);
  EXPECT_EQ(first->summary.eventCount, 4u);
  // Its events from the earlier layout's block and from this one's, whole.
  for (const tt::StoredEvent& e : first->events) {
    EXPECT_EQ(e.event.verticalLinkId, "FlowID=first-a");
    EXPECT_EQ(e.event.verticalContext, flowEvent("first-a", 3, 0).verticalContext);
    EXPECT_EQ(e.event.horizontalStitchIds, (tt::ValueList{{"MessageID", "msg-first"}}));
  }
  EXPECT_EQ(sqliteNumber(dir + "/000001.block", "PRAGMA user_version"), 3);
  EXPECT_EQ(sqliteNumber(dir + "/000002.block", "PRAGMA user_version"), 4);
}

// The head's links have no index: a reader finds one flow's links there through its
// map of the head's link rows, brought up to date at each look-up, or (for a block too
// large to map) by passes over them, each for up to 4,096 identifiers. A flow with more
// identifiers than one pass takes, linked through its last one; a flow whose ZKMBID has
// the bytes of one of its message ids (another kind of identifier: no link); then a
// flow stored after the first look-ups that carries one of its identifiers too. The
// head (mapped and read whole) and a sealed block (through its index) give the links
// the whole-store query gives for the flow, for every reader and the writer.
TEST(BlockLookup, AFlowWithManyIdentifiersIsLinkedAlikeFromTheHeadAndFromASealedBlock) {
  TempRoot root;
  const std::string dir = root.path() + "/events.db";
  tt::BlockStoreOptions options;
  options.blockEvents = 6000;  // "sealed" and a filler fill the first block
  auto store = tt::openSqliteStore(dir, tt::StoreAccess::ReadWrite, options);
  uint64_t seq = 1;
  auto event = [&](const std::string& flow, int type, uint32_t at, const char* kind, const std::string& value) {
    tt::Event e = flowEvent(flow, type, kNewTime + at);
    e.transactionId = std::to_string(at);
    e.horizontalStitchIds = {{kind, value}};
    return tt::IncomingEvent{session(0xC4), seq++, e};
  };
  auto batchFor = [&](const std::string& prefix) {
    std::vector<tt::IncomingEvent> batch;
    for (uint32_t i = 0; i < 5000; ++i)
      batch.push_back(event(prefix + "-many", i == 4999 ? 5 : 3, i, "MessageID", prefix + "-msg-" + std::to_string(i)));
    batch.push_back(event(prefix + "-linked", 5, 6000, "MessageID", prefix + "-msg-4999"));
    batch.push_back(event(prefix + "-other", 5, 6001, "ZKMBID", prefix + "-msg-10"));
    return batch;
  };
  ASSERT_EQ(store->insertBatch(batchFor("sealed")).stored, 5002u);
  std::vector<tt::IncomingEvent> filler;
  for (uint32_t i = 0; i < 998; ++i) filler.push_back(event("filler", 5, 8000 + i, "MessageID", "filler-" + std::to_string(i)));
  ASSERT_EQ(store->insertBatch(filler).stored, 998u);
  ASSERT_EQ(store->insertBatch(batchFor("head")).stored, 5002u);  // rolls: "sealed" goes to a block of its own
  ASSERT_TRUE(eventually([&] { return allSealed(dir) && readFile(dir + "/catalogue").find(" sealed ") !=
                                                             std::string::npos; },
                         std::chrono::seconds(30)))
      << readFile(dir + "/catalogue");
  tt::BlockStoreOptions unmapped;
  unmapped.linkMapRows = 0;
  auto mapping = tt::openSqliteStore(dir, tt::StoreAccess::ReadOnly, tt::BlockStoreOptions{});
  auto reading = tt::openSqliteStore(dir, tt::StoreAccess::ReadOnly, unmapped);
  auto expectLinks = [&](const std::string& flow, size_t count) {
    SCOPED_TRACE(flow);
    tt::QueryFilter byFlow;
    byFlow.flowId = flow;
    std::vector<tt::Link> expected;
    for (const tt::Link& l : mapping->links(tt::QueryFilter{}))
      if (l.fromFlow == flow || l.toFlow == flow) expected.push_back(l);
    ASSERT_EQ(expected.size(), count);
    for (tt::Store* s : {mapping.get(), reading.get(), store.get()}) {
      std::vector<tt::Link> found = s->links(byFlow);
      ASSERT_EQ(found.size(), expected.size());
      for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].kind, expected[i].kind);
        EXPECT_EQ(found[i].value, expected[i].value);
        EXPECT_EQ(found[i].fromFlow, expected[i].fromFlow);
        EXPECT_EQ(found[i].toFlow, expected[i].toFlow);
      }
    }
  };
  for (const char* prefix : {"sealed", "head"}) expectLinks(std::string(prefix) + "-many", 1);
  // Rows added to the head (the same head) after the readers mapped it.
  ASSERT_EQ(store->insertBatch({event("head-late", 5, 7000, "MessageID", "head-msg-20")}).stored, 1u);
  expectLinks("head-many", 2);
}

// Every key added is held, whatever its kind, length or bytes; keys not added are
// mostly refused (about one in a hundred may pass).
TEST(BlockLookup, TheKeyFilterNeverRefusesAKeyItHolds) {
  const struct {
    uint64_t keys;
    size_t length;
  } cases[] = {{1, 0}, {1, 36}, {100, 1}, {5000, 24}, {200000, 36}};
  const tt::FilterKey kinds[] = {tt::FilterKey::Flow, tt::FilterKey::MessageId, tt::FilterKey::Zkmbid,
                                 tt::FilterKey::Sfid};
  std::mt19937_64 random(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.keys) + " keys of " + std::to_string(c.length) + " bytes");
    std::vector<std::pair<tt::FilterKey, std::string>> keys;
    for (uint64_t i = 0; i < c.keys; ++i) {
      std::string value(c.length, '\0');
      for (char& byte : value) byte = static_cast<char>(random());
      keys.emplace_back(kinds[i % 4], value);
    }
    tt::BlockFilterBuilder builder(c.keys);
    for (const auto& [kind, value] : keys) builder.add(kind, value);
    for (const auto& [kind, value] : keys) ASSERT_TRUE(tt::filterMayHold(builder.bits(), kind, value));
    if (c.keys < 100) continue;
    int passed = 0;
    const int tries = 20000;
    for (int i = 0; i < tries; ++i)
      passed += tt::filterMayHold(builder.bits(), tt::FilterKey::Flow, "absent-" + std::to_string(i)) ? 1 : 0;
    EXPECT_LT(passed, tries * 3 / 100);
    if (c.length < 8) continue;
    // The same bytes under another kind are another key.
    int otherKind = 0;
    for (const auto& [kind, value] : keys)
      otherKind += tt::filterMayHold(builder.bits(), kind == tt::FilterKey::Sfid ? tt::FilterKey::Flow
                                                                                  : tt::FilterKey::Sfid, value);
    EXPECT_LT(otherKind, static_cast<int>(c.keys) * 3 / 100 + 1);
  }
}
