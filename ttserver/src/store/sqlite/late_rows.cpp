// Finding the rows of a transaction that a later block continues, and taking them out
// of their block's figures (see late_rows.h).
#include "store/sqlite/late_rows.h"

#include <optional>

namespace trelmon::tt {

std::set<std::string> freshEdges(const BlockSummary& summary, const EdgeIds& edgesBefore) {
  std::set<std::string> out;
  for (const TransactionSummary& t : summary.edges)
    if (edgesBefore.count(t.flowId) == 0) out.insert(t.flowId);
  return out;
}

TakenRows blocksHolding(const std::vector<EarlierBlock>& blocks, const std::set<std::string>& flowIds) {
  TakenRows out;
  if (flowIds.empty()) return out;
  for (const EarlierBlock& b : blocks) {
    std::set<std::string> found;
    if (b.keyed) {
      // Prepared only once the filter lets a key through: most blocks hold none of them,
      // and the search asks this for one FlowID at a time.
      std::optional<Statement> s;
      for (const std::string& flow : flowIds) {
        if (!b.db->mayHold(FilterKey::Flow, flow)) continue;
        if (!s) s.emplace(b.db->handle(), "SELECT 1 FROM transactions WHERE flow_id = ?1");
        s->blob(1, flow);
        if (s->next()) found.insert(flow);
        sqlite3_reset(s->get());
      }
    } else {
      Statement s(b.db->handle(), "SELECT flow_id FROM transactions");
      while (s.next()) {
        std::string flow = s.column(0);
        if (flowIds.count(flow) > 0) found.insert(std::move(flow));
      }
    }
    if (!found.empty()) out[b.number] = std::move(found);
  }
  return out;
}

BlockSummary withRowsTaken(sqlite3* db, const BlockSummary& summary, const std::set<std::string>& flowIds) {
  BlockSummary out = summary;
  EdgeIds edges;
  for (const TransactionSummary& t : summary.edges) edges.insert(t.flowId);
  bool exact = true;
  Statement row(db, (std::string(kSummaryColumns) + " WHERE t.flow_id = ?1").c_str());
  for (const std::string& flow : flowIds) {
    if (edges.count(flow) > 0) continue;
    row.blob(1, flow);
    if (!row.next()) continue;
    TransactionSummary t = summaryRow(row);
    sqlite3_reset(row.get());
    auto digest = out.flows.find(t.flowName);
    if (exact) exact = digest != out.flows.end() && digest->second.remove(t);
    if (exact && digest->second.transactions == 0) out.flows.erase(digest);
    edges.insert(flow);
    out.edges.push_back(std::move(t));
  }
  if (exact) return out;
  // A row was an extreme of its flow: count the block's figures again with every row
  // of flowIds (and those that already were) as an edge.
  BlockSummary recounted = summarizeBlock(db, edges);
  recounted.taken = summary.taken;
  recounted.takenKnown = summary.takenKnown;
  return recounted;
}

}  // namespace trelmon::tt
