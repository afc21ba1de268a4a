// The block store's reads: each fans out over the blocks, oldest first, and merges
// the rows of a transaction whose events lie in more than one block, so every answer
// shows it whole. A store of one block answers as that block does.
#include <algorithm>
#include <array>
#include <map>
#include <queue>
#include <set>
#include <stdexcept>
#include <tuple>

#include "store/common/row_assembly.h"
#include "store/sqlite/block_filter.h"
#include "store/sqlite/block_store.h"
#include "store/sqlite/sqlite_operations.h"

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
// smallest key of all blocks next (ties: the older block first).
template <class Key>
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
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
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

// The links of one flow over every block: its identifiers (from the blocks that may
// hold the flow), then each identifier's transactions (from the blocks that may hold
// the identifier), in the order the whole-store query gives them.
std::vector<Link> flowLinks(const std::vector<SqliteBlock*>& blocks, const QueryFilter& filter) {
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
  auto carriers = prepareEach(blocks,
      "SELECT l.first_seconds, l.first_fraction, l.first_id, t.flow_id FROM links l JOIN transactions t "
      "ON t.tx = l.tx WHERE l.kind = ?1 AND l.value = ?2 AND length(t.flow_id) > 0");
  std::vector<Link> out;
  std::vector<Carrier> found;
  for (int kind = 0; kind < 3; ++kind) {
    LinkBuilder builder(kLinkKinds[kind], filter, out);
    for (const std::string& value : values[kind]) {
      found.clear();
      for (size_t i = 0; i < blocks.size(); ++i) {
        if (!blocks[i]->mayHold(linkFilterKey(kind), value)) continue;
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

}  // namespace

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
    builder.add(s.column(0), static_cast<uint32_t>(s.integer(1)), static_cast<uint32_t>(s.integer(2)), s.column(4));
    merge.pop();
  }
  return builder.finish(filter);
}

std::vector<Link> BlockStore::links(const QueryFilter& filter) {
  std::vector<SqliteBlock*> blocks = readable();
  if (blocks.size() == 1) return blocks[0]->links(filter);
  if (filter.flowId) return flowLinks(blocks, filter);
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

// Each block's first matches (enough for the page asked), made whole over every
// block, then ordered and cut as one list.
TransactionPage BlockStore::findTransactions(const TransactionQuery& query) {
  std::vector<SqliteBlock*> blocks = readable();
  if (blocks.size() == 1) return blocks[0]->findTransactions(query);
  TransactionQuery wide = query;
  wide.offset = 0;
  const uint64_t wanted = std::min<uint64_t>(query.offset, UINT32_MAX) + query.limit + 1;
  wide.limit = static_cast<uint32_t>(std::min<uint64_t>(wanted, UINT32_MAX));
  std::set<std::string> flows;
  for (SqliteBlock* b : blocks)
    for (const TransactionSummary& t : b->findTransactions(wide).items) flows.insert(t.flowId);
  std::vector<TransactionSummary> all;
  for (const std::string& flow : flows)
    if (auto whole = wholeSummary(blocks, flow)) all.push_back(std::move(*whole));
  std::sort(all.begin(), all.end(), [](const TransactionSummary& a, const TransactionSummary& b) {
    return std::tie(a.firstSeconds, a.firstFraction, a.flowId) > std::tie(b.firstSeconds, b.firstFraction, b.flowId);
  });
  TransactionPage page;
  for (uint64_t i = query.offset; i < all.size(); ++i) {
    if (page.items.size() == query.limit) {
      page.more = true;
      break;
    }
    page.items.push_back(all[i]);
  }
  return page;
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
        readEventRow(s, se);
        se.flowId = flow;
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

}  // namespace trelmon::tt
