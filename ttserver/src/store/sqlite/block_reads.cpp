// The block store's reads: each fans out over the blocks, oldest first, and merges
// the rows of a transaction whose events lie in more than one block, so every answer
// shows it whole. A store of one block answers as that block does.
#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <queue>
#include <set>
#include <stdexcept>
#include <tuple>

#include "store/common/row_assembly.h"
#include "store/sqlite/block_filter.h"
#include "store/sqlite/block_rows.h"
#include "store/sqlite/block_store.h"
#include "store/sqlite/block_summary.h"
#include "store/sqlite/head_flow_index.h"
#include "store/sqlite/late_rows.h"
#include "store/sqlite/sqlite_operations.h"
#include "store/sqlite/unindexed_links.h"

namespace trelmon::tt {
namespace {

// part (from a later block) added to whole: names from the first block that had
// them, times widened, counts added.
void mergeSummary(TransactionSummary& whole, const TransactionSummary& part) {
  for (auto field : {&TransactionSummary::flowName, &TransactionSummary::executionGroup, &TransactionSummary::server,
                     &TransactionSummary::component, &TransactionSummary::queueManager})
    if ((whole.*field).empty()) whole.*field = part.*field;
  if (std::tie(part.firstSeconds, part.firstFraction) < std::tie(whole.firstSeconds, whole.firstFraction)) {
    whole.firstSeconds = part.firstSeconds;
    whole.firstFraction = part.firstFraction;
  }
  if (std::tie(part.lastSeconds, part.lastFraction) > std::tie(whole.lastSeconds, whole.lastFraction)) {
    whole.lastSeconds = part.lastSeconds;
    whole.lastFraction = part.lastFraction;
  }
  whole.eventCount += part.eventCount;
  whole.ended = whole.ended || part.ended;
  whole.errors += part.errors;
}

// One statement per block, stepped in the order of a key; the merge takes the
// first key of all blocks next (the smallest, or with Later = std::less the
// greatest; ties: the older block first).
template <class Key, class Later = std::greater<Key>>
class BlockMerge {
 public:
  using KeyOf = std::function<Key(Statement&)>;
  BlockMerge(std::vector<std::unique_ptr<Statement>> cursors, KeyOf keyOf)
      : cursors_(std::move(cursors)), keyOf_(std::move(keyOf)) {
    for (size_t i = 0; i < cursors_.size(); ++i) advance(i);
  }
  // The block whose current row comes next, or none at the end.
  std::optional<size_t> top() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.top().second;
  }
  const Key& topKey() const { return heap_.top().first; }
  Statement& row(size_t i) { return *cursors_[i]; }
  void pop() {
    const size_t i = heap_.top().second;
    heap_.pop();
    advance(i);
  }

 private:
  void advance(size_t i) {
    if (cursors_[i]->next()) heap_.emplace(keyOf_(*cursors_[i]), i);
  }
  using Entry = std::pair<Key, size_t>;
  std::vector<std::unique_ptr<Statement>> cursors_;
  KeyOf keyOf_;
  struct EntryLater {
    bool operator()(const Entry& a, const Entry& b) const { return Later()(a.first, b.first) || (!Later()(b.first, a.first) && a.second > b.second); }
  };
  std::priority_queue<Entry, std::vector<Entry>, EntryLater> heap_;
};

std::vector<std::unique_ptr<Statement>> prepareEach(const std::vector<SqliteBlock*>& blocks, const std::string& sql) {
  std::vector<std::unique_ptr<Statement>> out;
  for (SqliteBlock* b : blocks) out.push_back(std::make_unique<Statement>(b->handle(), sql.c_str()));
  return out;
}

std::optional<TransactionSummary> wholeSummary(const std::vector<SqliteBlock*>& blocks, const std::string& flowId) {
  std::optional<TransactionSummary> whole;
  const std::string sql = std::string(kSummaryColumns) + " WHERE t.flow_id = ?1";
  for (SqliteBlock* b : blocks) {
    if (!b->mayHold(FilterKey::Flow, flowId)) continue;
    Statement s(b->handle(), sql.c_str());
    s.blob(1, flowId);
    if (!s.next()) continue;
    TransactionSummary part = summaryRow(s);
    if (whole) mergeSummary(*whole, part); else whole = part;
  }
  return whole;
}


// One identifier's carriers in one block: (first appearance, block, flow).
using Carrier = std::tuple<int64_t, int64_t, int64_t, size_t, std::string>;
using LinkKey = std::pair<int, std::string>;  // (kind, value)

constexpr size_t kValuesAScan = 4096;  // identifiers looked for in one pass over a block

// The seal's index, or the key of a head written by an earlier version (which may have
// no rowid at all).
bool hasLinkIndex(SqliteBlock* b) {
  Statement s(b->handle(), "SELECT 1 FROM pragma_index_list('links') WHERE origin = 'pk' OR name = 'links_key'");
  return s.next();
}

// The carriers of every identifier of wanted in block i, a block whose links are not
// indexed and too many to map (unindexed_links.h): one pass over its links for many
// identifiers, where a look-up an identifier would read them all each time.
void carriersByScan(SqliteBlock* b, size_t i, const std::set<LinkKey>& wanted,
                    std::map<LinkKey, std::vector<Carrier>>& found) {
  std::vector<const std::string*> values;
  for (const LinkKey& k : wanted) values.push_back(&k.second);
  for (size_t from = 0; from < values.size(); from += kValuesAScan) {
    const size_t n = std::min(kValuesAScan, values.size() - from);
    std::string sql =
        "SELECT l.kind, l.value, l.first_seconds, l.first_fraction, l.first_id, t.flow_id FROM links l "
        "JOIN transactions t ON t.tx = l.tx WHERE length(t.flow_id) > 0 AND l.value IN (?1";
    for (size_t v = 2; v <= n; ++v) sql += ",?" + std::to_string(v);
    sql += ")";
    Statement s(b->handle(), sql.c_str());
    for (size_t v = 0; v < n; ++v) s.blobStatic(static_cast<int>(v + 1), *values[from + v]);
    while (s.next()) {
      LinkKey key{static_cast<int>(s.integer(0)), s.column(1)};
      if (wanted.count(key) == 0) continue;  // the same bytes as another kind of identifier
      found[key].emplace_back(s.integer(2), s.integer(3), s.integer(4), i, s.column(5));
    }
  }
}

// The carriers of every identifier of wanted in block i, through the reader's map of
// the block's link rows: only the rows of the identifiers' hashes are read.
void carriersByMap(SqliteBlock* b, size_t i, const UnindexedLinks& map, const std::set<LinkKey>& wanted,
                   std::map<LinkKey, std::vector<Carrier>>& found) {
  Statement row(b->handle(),
                "SELECT l.kind, l.value, l.first_seconds, l.first_fraction, l.first_id, t.flow_id FROM links l "
                "JOIN transactions t ON t.tx = l.tx WHERE l.rowid = ?1 AND length(t.flow_id) > 0");
  std::vector<int64_t> rowids;
  for (const LinkKey& key : wanted) {
    rowids.clear();
    map.candidates(key.first, key.second, rowids);
    for (int64_t rowid : rowids) {
      sqlite3_bind_int64(row.get(), 1, rowid);
      if (row.next() && row.integer(0) == key.first && row.column(1) == key.second)
        found[key].emplace_back(row.integer(2), row.integer(3), row.integer(4), i, row.column(5));
      sqlite3_reset(row.get());
    }
  }
}

}  // namespace

// The links of one flow over every block: its identifiers (from the blocks that may
// hold the flow), then each identifier's transactions (from the blocks that may hold
// the identifier, through their index, or the map of an unindexed block's links), in
// the order the whole-store query gives them.
std::vector<Link> BlockStore::flowLinks(const QueryFilter& filter) {
  std::vector<ReadableBlock> readableList = readableBlocks();
  std::vector<SqliteBlock*> blocks;
  for (const ReadableBlock& b : readableList) blocks.push_back(b.db);
  std::array<std::set<std::string>, 3> values;
  for (SqliteBlock* b : blocks) {
    if (!b->mayHold(FilterKey::Flow, *filter.flowId)) continue;
    std::optional<Transaction> part = b->transaction(*filter.flowId);
    if (!part) continue;
    for (const StoredEvent& e : part->events) {
      const auto carried = linkValues(e.event);
      for (int kind = 0; kind < 3; ++kind)
        if (!carried[kind].empty()) values[kind].emplace(carried[kind]);
    }
  }
  std::set<LinkKey> wanted;
  for (int kind = 0; kind < 3; ++kind)
    for (const std::string& value : values[kind]) wanted.emplace(kind, value);
  if (wanted.empty()) return {};  // no identifier: no link
  std::vector<bool> indexed(blocks.size());
  std::map<LinkKey, std::vector<Carrier>> unindexedFound;
  std::map<uint64_t, std::unique_ptr<UnindexedLinks>> kept;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const uint64_t number = readableList[i].entry.number;
    indexed[i] = readableList[i].entry.state == BlockState::Sealed || hasLinkIndex(blocks[i]);
    if (indexed[i]) continue;
    auto before = unindexedLinks_.find(number);
    std::unique_ptr<UnindexedLinks>& map = kept[number];
    if (before != unindexedLinks_.end())
      map = std::move(before->second);
    else
      map = std::make_unique<UnindexedLinks>(options_.linkMapRows);
    if (map->refresh(blocks[i]->handle())) {
      carriersByMap(blocks[i], i, *map, wanted, unindexedFound);
    } else {
      kept.erase(number);
      carriersByScan(blocks[i], i, wanted, unindexedFound);
    }
  }
  // Only the blocks still without an index keep their maps.
  unindexedLinks_ = std::move(kept);
  auto carriers = prepareEach(blocks,
      "SELECT l.first_seconds, l.first_fraction, l.first_id, t.flow_id FROM links l JOIN transactions t "
      "ON t.tx = l.tx WHERE l.kind = ?1 AND l.value = ?2 AND length(t.flow_id) > 0");
  std::vector<Link> out;
  std::vector<Carrier> found;
  for (int kind = 0; kind < 3; ++kind) {
    LinkBuilder builder(kLinkKinds[kind], filter, out);
    for (const std::string& value : values[kind]) {
      found.clear();
      auto fromUnindexed = unindexedFound.find(LinkKey{kind, value});
      if (fromUnindexed != unindexedFound.end()) found = std::move(fromUnindexed->second);
      for (size_t i = 0; i < blocks.size(); ++i) {
        if (!indexed[i] || !blocks[i]->mayHold(linkFilterKey(kind), value)) continue;
        Statement& s = *carriers[i];
        sqlite3_bind_int(s.get(), 1, kind);
        s.blob(2, value);
        while (s.next()) found.emplace_back(s.integer(0), s.integer(1), s.integer(2), i, s.column(3));
      }
      std::sort(found.begin(), found.end());
      for (const Carrier& c : found) builder.add(value, std::get<4>(c), static_cast<uint32_t>(std::get<0>(c)));
    }
    builder.finish();
  }
  return out;
}

std::optional<Transaction> BlockStore::transaction(const std::string& flowId) {
  std::vector<SqliteBlock*> blocks = readable();
  std::optional<Transaction> whole;
  for (SqliteBlock* b : blocks) {
    if (!b->mayHold(FilterKey::Flow, flowId)) continue;
    std::optional<Transaction> part = b->transaction(flowId);
    if (!part) continue;
    if (!whole) {
      whole = std::move(part);
      continue;
    }
    mergeSummary(whole->summary, part->summary);
    for (StoredEvent& e : part->events) whole->events.push_back(std::move(e));
  }
  if (whole)
    std::stable_sort(whole->events.begin(), whole->events.end(), [](const StoredEvent& a, const StoredEvent& b) {
      return std::tie(a.event.seconds, a.event.fraction, a.id) < std::tie(b.event.seconds, b.event.fraction, b.id);
    });
  return whole;
}

std::vector<TransactionSummary> BlockStore::listTransactions(const QueryFilter& filter) {
  std::vector<SqliteBlock*> blocks = readable();
  if (blocks.size() == 1) return blocks[0]->listTransactions(filter);
  std::string sql = "SELECT t.flow_id, e.seconds, e.fraction, e.id, e.lists FROM transactions t CROSS JOIN events e "
                    "ON e.tx = t.tx";
  if (filter.flowId) sql += " WHERE t.flow_id = ?1";
  sql += " ORDER BY t.flow_id, e.seconds, e.fraction, e.id";
  auto cursors = prepareEach(blocks, sql);
  if (filter.flowId)
    for (auto& c : cursors) c->blob(1, *filter.flowId);
  using Key = std::tuple<std::string, int64_t, int64_t, int64_t>;
  BlockMerge<Key> merge(std::move(cursors),
                        [](Statement& s) { return Key{s.column(0), s.integer(1), s.integer(2), s.integer(3)}; });
  TransactionBuilder builder;
  while (auto i = merge.top()) {
    Statement& s = merge.row(*i);
    builder.add(s.column(0), static_cast<uint32_t>(s.integer(1)), static_cast<uint32_t>(s.integer(2)),
                commonLists(blocks[*i]->layout(), s.column(4)));
    merge.pop();
  }
  return builder.finish(filter);
}

std::vector<Link> BlockStore::links(const QueryFilter& filter) {
  if (filter.flowId) return flowLinks(filter);
  std::vector<SqliteBlock*> blocks = readable();
  if (blocks.size() == 1) return blocks[0]->links(filter);
  // Each identifier's transactions by their first event that carries it, over all
  // blocks: a flow met again in a later block keeps its first appearance.
  const std::string sql =
      "SELECT l.value, t.flow_id, l.first_seconds, l.first_fraction, l.first_id FROM links l JOIN transactions t "
      "ON t.tx = l.tx WHERE l.kind = ?1 AND length(t.flow_id) > 0 "
      "ORDER BY l.value, l.first_seconds, l.first_fraction, l.first_id";
  std::vector<Link> out;
  for (int kind = 0; kind < 3; ++kind) {
    auto cursors = prepareEach(blocks, sql);
    for (auto& c : cursors) sqlite3_bind_int(c->get(), 1, kind);
    using Key = std::tuple<std::string, int64_t, int64_t, int64_t>;
    BlockMerge<Key> merge(std::move(cursors),
                          [](Statement& s) { return Key{s.column(0), s.integer(2), s.integer(3), s.integer(4)}; });
    LinkBuilder builder(kLinkKinds[kind], filter, out);
    while (auto i = merge.top()) {
      Statement& s = merge.row(*i);
      builder.add(s.column(0), s.column(1), static_cast<uint32_t>(s.integer(2)));
      merge.pop();
    }
    builder.finish();
  }
  return out;
}

namespace {

// One block's matches of a search, newest first by the row's first event. The name
// matches without regard to ASCII case (other bytes as they are); a name typed as its
// hex matches those bytes exactly.
std::unique_ptr<Statement> searchCursor(sqlite3* db, const TransactionQuery& q) {
  std::string sql = kSummaryColumns;
  std::vector<std::string> blobs;
  std::vector<int64_t> numbers;
  const char* glue = " WHERE ";
  auto where = [&](const std::string& condition) {
    sql += glue + condition;
    glue = " AND ";
  };
  auto blobParam = [&](const std::string& v) {
    blobs.push_back(v);
    return "?" + std::to_string(blobs.size());
  };
  auto byLink = [&](int kind, const std::string& value) {
    where("t.tx IN (SELECT tx FROM links WHERE kind = " + std::to_string(kind) + " AND value = " + blobParam(value) +
          ")");
  };
  if (q.flowId) where("t.flow_id = " + blobParam(*q.flowId));
  if (q.messageId) byLink(0, *q.messageId);
  if (q.zkmbid) byLink(1, *q.zkmbid);
  if (q.sfid) byLink(2, *q.sfid);
  if (q.flowName) {
    std::string name = "instr(lower(t.flow_name), lower(" + blobParam(*q.flowName) + ")) > 0";
    if (q.flowNameBytes) name = "(" + name + " OR instr(t.flow_name, " + blobParam(*q.flowNameBytes) + ") > 0)";
    where(name);
  }
  // Numbers follow the blobs' parameters.
  if (q.fromSeconds) numbers.push_back(*q.fromSeconds);
  if (q.fromSeconds) where("t.last_seconds >= ?" + std::to_string(blobs.size() + numbers.size()));
  if (q.toSeconds) numbers.push_back(*q.toSeconds);
  if (q.toSeconds) where("t.first_seconds <= ?" + std::to_string(blobs.size() + numbers.size()));
  sql += " ORDER BY t.first_seconds DESC, t.first_fraction DESC, t.flow_id DESC";
  auto s = std::make_unique<Statement>(db, sql.c_str());
  int n = 0;
  for (const std::string& v : blobs) s->blob(++n, v);
  for (int64_t v : numbers) sqlite3_bind_int64(s->get(), ++n, v);
  return s;
}

// A search's order: newest first by first event, then by FlowID (descending).
using NewestKey = std::tuple<int64_t, int64_t, std::string>;
NewestKey newestKey(const TransactionSummary& t) { return {t.firstSeconds, t.firstFraction, t.flowId}; }

// Whether a block's search window can hold a match: a sealed block's events all lie
// within its catalogued times.
bool mayMatch(const BlockEntry& b, const TransactionQuery& q) {
  if (b.state != BlockState::Sealed || b.events == 0) return true;
  return !(q.fromSeconds && b.lastSeconds < *q.fromSeconds) && !(q.toSeconds && b.firstSeconds > *q.toSeconds);
}

}  // namespace

// Every block's matches merged newest first. A row that may be part of a transaction
// with rows in other blocks (an edge of the blocks' summaries, not ended in a block
// before the head, or an open row of the head that a sealed block holds) is made
// whole first; its place is that of the whole,
// which is never later than the row's own. A whole transaction is given once every
// row still unread comes after it, so no page misses a match of a later block.
TransactionPage BlockStore::findTransactions(const TransactionQuery& query) {
  std::vector<ReadableBlock> blocks = readableBlocks();
  std::vector<SqliteBlock*> all;
  for (const ReadableBlock& b : blocks) all.push_back(b.db);
  EdgeIds edges;
  std::vector<ReadableBlock> rolled;  // every block but the head
  for (const ReadableBlock& b : blocks)
    if (b.entry.state != BlockState::Head) rolled.push_back(b);
  for (const auto& summary : blockSummaries(rolled))
    for (const TransactionSummary& t : summary->edges) edges.insert(t.flowId);
  // The sealed blocks, whose filters and keys tell cheaply whether they hold a row of
  // an open row of the head (a block still to be sealed would be read whole for each).
  std::vector<EarlierBlock> sealed;
  for (const ReadableBlock& b : rolled)
    if (b.entry.state == BlockState::Sealed) sealed.push_back({b.entry.number, b.db, true});
  std::vector<std::unique_ptr<Statement>> cursors;
  std::vector<bool> isHead;
  for (const ReadableBlock& b : blocks) {
    if (!mayMatch(b.entry, query)) continue;
    cursors.push_back(searchCursor(b.db->handle(), query));
    isHead.push_back(b.entry.state == BlockState::Head);
  }
  BlockMerge<NewestKey, std::less<NewestKey>> merge(
      std::move(cursors), [](Statement& s) { return NewestKey{s.integer(6), s.integer(7), s.column(0)}; });
  auto later = [](const TransactionSummary& a, const TransactionSummary& b) { return newestKey(a) < newestKey(b); };
  std::priority_queue<TransactionSummary, std::vector<TransactionSummary>, decltype(later)> ready(later);
  std::set<std::string> seen;
  TransactionPage page;
  uint64_t skipped = 0;
  // Gives the whole transactions placed at or before bound; false once the page is full.
  auto give = [&](const std::optional<NewestKey>& bound) {
    while (!ready.empty() && (!bound || newestKey(ready.top()) >= *bound)) {
      if (skipped < query.offset) {
        ++skipped;
      } else if (page.items.size() == query.limit) {
        page.more = true;
        return false;
      } else {
        page.items.push_back(ready.top());
      }
      ready.pop();
    }
    return true;
  };
  while (auto i = merge.top()) {
    TransactionSummary row = summaryRow(merge.row(*i));
    const bool fromHead = isHead[*i];
    merge.pop();
    if (!seen.insert(row.flowId).second) continue;
    bool partial = edges.count(row.flowId) > 0 || (!row.ended && !fromHead);
    // An open row of the head may also continue a transaction a sealed block counted
    // whole (an event after its end).
    if (!partial && fromHead && !row.ended && all.size() > 1) partial = !blocksHolding(sealed, {row.flowId}).empty();
    if (partial && all.size() > 1) row = *wholeSummary(all, row.flowId);
    ready.push(std::move(row));
    std::optional<NewestKey> next;
    if (merge.top()) next = merge.topKey();
    if (!give(next)) return page;
  }
  give(std::nullopt);
  return page;
}

// Per flow name: the digests of every block added up, and the edge rows of every
// block merged by FlowID into whole transactions, each counted once.
FlowDigests BlockStore::flowDigests(const std::optional<std::string>& flowName, size_t maxNames) {
  FlowDigestTable table(maxNames);
  std::map<std::string, TransactionSummary> edges;
  for (const auto& summary : blockSummaries(readableBlocks())) {
    for (const auto& [name, digest] : summary->flows)
      if (!flowName || name == *flowName) table.add(digest);
    for (const TransactionSummary& part : summary->edges) {
      auto [it, fresh] = edges.emplace(part.flowId, part);
      if (!fresh) mergeSummary(it->second, part);
    }
  }
  for (const auto& entry : edges)
    if (!flowName || entry.second.flowName == *flowName) table.add(entry.second);
  return table.finish();
}

std::vector<BlockStore::ReadableBlock> BlockStore::readableBlocks() {
  readable();  // opens what it can
  std::vector<ReadableBlock> out;
  for (OpenBlock& block : blocks_) {
    SqliteBlock* db = head_ && block.entry.state == BlockState::Head ? head_.get() : block.db.get();
    if (db) out.push_back({block.entry, db});
  }
  return out;
}

// Oldest first, as each block's edges depend on those before it. A block that no
// longer takes writes keeps its summary for this store's life; the head's is brought
// up to date from the rows added and the rows still open since the last call. Then
// each block's rows that later blocks take (an event after the transaction's end in
// another block: late_rows.h) become edges of it, so they count once, in the merge.
std::vector<std::shared_ptr<const BlockSummary>> BlockStore::blockSummaries(const std::vector<ReadableBlock>& blocks) {
  std::vector<std::shared_ptr<const BlockSummary>> out;
  std::map<uint64_t, std::shared_ptr<const BlockSummary>> kept;
  EdgeIds edges;
  TakenRows taken;  // from every block
  for (size_t i = 0; i < blocks.size(); ++i) {
    const ReadableBlock& b = blocks[i];
    std::vector<EarlierBlock> earlier;
    for (size_t j = 0; j < i; ++j)
      earlier.push_back({blocks[j].entry.number, blocks[j].db, blocks[j].entry.state == BlockState::Sealed});
    std::shared_ptr<const BlockSummary> summary;
    auto it = summaries_.find(b.entry.number);
    if (b.entry.state == BlockState::Head) {
      // A later event of a transaction it counted whole makes it count again.
      const auto flows = publishedHeadFlows(blockPath(b.entry.number));
      const uint64_t endedChanged = flows ? flows->endedChanged() : 0;
      if (!headSummary_ || headSummary_->block() != b.entry.number || headSummary_->endedChanged() != endedChanged)
        headSummary_ = std::make_shared<HeadSummary>(b.entry.number, endedChanged);
      BlockSummary head = headSummary_->refresh(b.db->handle(), edges);
      head.taken = headTaken(b.entry.number, earlier, freshEdges(head, edges));
      head.takenKnown = true;
      summary = std::make_shared<const BlockSummary>(std::move(head));
    } else if (it != summaries_.end()) {
      summary = it->second;
    } else {
      std::optional<BlockSummary> stored;
      if (b.entry.state == BlockState::Sealed) stored = readBlockSummary(b.db->handle());
      if (!stored) stored = summarizeBlock(b.db->handle(), edges);
      if (!stored->takenKnown) {
        stored->taken = blocksHolding(earlier, freshEdges(*stored, edges));
        stored->takenKnown = true;
      }
      summary = std::make_shared<const BlockSummary>(std::move(*stored));
    }
    if (b.entry.state != BlockState::Head) kept[b.entry.number] = summary;
    for (const TransactionSummary& t : summary->edges) edges.insert(t.flowId);
    for (const auto& [number, flows] : summary->taken) taken[number].insert(flows.begin(), flows.end());
    out.push_back(std::move(summary));
  }
  // Only the blocks read now are kept: a block dropped since (retention) lets go of its own.
  summaries_ = std::move(kept);
  std::map<uint64_t, TakenSummary> keptTaken;
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto rows = taken.find(blocks[i].entry.number);
    if (rows == taken.end()) continue;
    TakenSummary& now = keptTaken[blocks[i].entry.number];
    auto before = takenSummaries_.find(blocks[i].entry.number);
    if (before != takenSummaries_.end() && before->second.rows == rows->second && before->second.from == out[i]) {
      now = before->second;
    } else {
      now = {rows->second, out[i],
             std::make_shared<const BlockSummary>(withRowsTaken(blocks[i].db->handle(), *out[i], rows->second))};
    }
    out[i] = now.summary;
  }
  takenSummaries_ = std::move(keptTaken);
  return out;
}

// The head's edges that are new to the blocks before it, each looked up once in those
// blocks while the head is the same: the head only grows, and the blocks before it
// never change.
TakenRows BlockStore::headTaken(uint64_t head, const std::vector<EarlierBlock>& earlier,
                               const std::set<std::string>& fresh) {
  if (headHoldersBlock_ != head) {
    headHolders_.clear();
    headHoldersBlock_ = head;
  }
  std::set<std::string> unknown;
  for (const std::string& flow : fresh)
    if (headHolders_.count(flow) == 0) unknown.insert(flow);
  const TakenRows found = blocksHolding(earlier, unknown);
  for (const std::string& flow : unknown) headHolders_[flow];
  for (const auto& [number, flows] : found)
    for (const std::string& flow : flows) headHolders_[flow].push_back(number);
  TakenRows out;
  for (const std::string& flow : fresh)
    for (uint64_t number : headHolders_[flow]) out[number].insert(flow);
  return out;
}

// The transactions of every block in FlowID order, merged; each selected one's
// events are then read block by block, in store order.
void BlockStore::forEachEvent(const EventFilter& filter, const EventSink& each) {
  std::vector<SqliteBlock*> blocks = readable();
  if (blocks.size() == 1) return blocks[0]->forEachEvent(filter, each);
  std::string sql = "SELECT flow_id, first_seconds, last_seconds, tx FROM transactions";
  if (filter.flowId) sql += " WHERE flow_id = ?1";
  sql += " ORDER BY flow_id";
  auto cursors = prepareEach(blocks, sql);
  if (filter.flowId)
    for (auto& c : cursors) c->blob(1, *filter.flowId);
  auto events = prepareEach(blocks,
                            "SELECT id, type, seconds, fraction, blocked, h_caller, v_caller, transaction_id, h_link, "
                            "v_link, lists FROM events WHERE tx = ?1 ORDER BY id");
  BlockMerge<std::string> merge(std::move(cursors), [](Statement& s) { return s.column(0); });
  uint64_t left = filter.limit.value_or(UINT64_MAX);
  StoredEvent se;
  std::vector<std::pair<size_t, int64_t>> parts;  // (block, its key) of one transaction
  while (merge.top() && left > 0) {
    const std::string flow = merge.topKey();
    uint32_t first = UINT32_MAX, last = 0;
    parts.clear();
    while (auto i = merge.top()) {
      if (merge.topKey() != flow) break;
      Statement& s = merge.row(*i);
      first = std::min(first, static_cast<uint32_t>(s.integer(1)));
      last = std::max(last, static_cast<uint32_t>(s.integer(2)));
      parts.emplace_back(*i, s.integer(3));
      merge.pop();
    }
    if ((filter.sinceSeconds && last < *filter.sinceSeconds) || (filter.untilSeconds && first > *filter.untilSeconds))
      continue;
    std::sort(parts.begin(), parts.end());
    for (const auto& [block, tx] : parts) {
      Statement& s = *events[block];
      sqlite3_bind_int64(s.get(), 1, tx);
      while (left > 0 && s.next()) {
        readEventRow(s, blocks[block]->layout(), flow, se);
        --left;
        if (!each(se)) {
          sqlite3_reset(s.get());
          return;
        }
      }
      sqlite3_reset(s.get());
    }
  }
}

void BlockStore::eachTransaction(const std::optional<std::string>& flowName,
                                 const std::function<void(const TransactionSummary&)>& each) {
  std::vector<SqliteBlock*> blocks = readable();
  if (blocks.size() == 1) return blocks[0]->eachTransaction(flowName, each);
  auto cursors = prepareEach(blocks, std::string(kSummaryColumns) + " ORDER BY t.flow_id");
  BlockMerge<std::string> merge(std::move(cursors), [](Statement& s) { return s.column(0); });
  while (merge.top()) {
    const std::string flow = merge.topKey();
    std::optional<TransactionSummary> whole;
    while (auto i = merge.top()) {
      if (merge.topKey() != flow) break;
      TransactionSummary part = summaryRow(merge.row(*i));
      if (whole) mergeSummary(*whole, part); else whole = std::move(part);
      merge.pop();
    }
    // A transaction without a name matches "" (as a NULL name does in one block).
    if (flowName && whole->flowName != *flowName) continue;
    each(*whole);
  }
}

// Sealed blocks from the catalogue; the head and a block being sealed from their
// transaction rows (bounded by the roll), which hold the newest events.
std::optional<StoreFigures> BlockStore::figures() {
  StoreFigures out;
  out.byState = {{"head"}, {"sealing"}, {"sealed"}};
  auto widen = [&](double seconds) {
    if (!out.newestEventSeconds || seconds > *out.newestEventSeconds) out.newestEventSeconds = seconds;
  };
  for (const ReadableBlock& b : readableBlocks()) {
    StorePartFigures& part = out.byState[b.entry.state == BlockState::Head      ? 0
                                         : b.entry.state == BlockState::Sealing ? 1
                                                                                : 2];
    ++part.parts;
    const std::string path = blockPath(b.entry.number);
    for (const std::string& file : {path, path + "-wal"}) {
      std::error_code ec;
      const uintmax_t n = std::filesystem::file_size(file, ec);
      if (!ec) part.bytes += n;
    }
    if (b.entry.state == BlockState::Sealed) {
      part.events += b.entry.events;
      if (b.entry.events > 0) widen(b.entry.lastSeconds);
      continue;
    }
    Statement s(b.db->handle(),
                "SELECT coalesce(sum(event_count), 0), count(*), max(last_seconds + last_fraction / 4294967296.0) "
                "FROM transactions");
    if (!s.next()) continue;
    part.events += static_cast<uint64_t>(s.integer(0));
    if (s.integer(1) > 0) widen(sqlite3_column_double(s.get(), 2));
  }
  return out;
}

}  // namespace trelmon::tt
