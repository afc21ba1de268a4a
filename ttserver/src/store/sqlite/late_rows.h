// Rows that arrive after their transaction was counted whole. A block's summary counts
// a transaction whole when it ended there and no earlier block's edge continues it;
// an event of it that arrives later (after its end) lands in a later block as a row
// that is not ended there, an edge. That edge *takes* the earlier block's row: the
// readers take it out of that block's figures and merge it with the other edges, so
// the transaction counts once, whole (STORE.md, Summaries).
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/sqlite/block_summary.h"
#include "store/sqlite/sqlite_block.h"

namespace trelmon::tt {

// The FlowIDs of summary's edges that no earlier block's edge continues: those that
// may have been counted whole in an earlier block.
std::set<std::string> freshEdges(const BlockSummary& summary, const EdgeIds& edgesBefore);

struct EarlierBlock {
  uint64_t number;
  SqliteBlock* db;
  bool keyed;  // sealed: its FlowIDs are indexed (and it has a key filter if this version sealed it)
};

// By block number, the FlowIDs of flowIds each of blocks holds a row of. A keyed block
// is asked key by key, and only for the keys its filter may hold; another (a block
// still to be sealed, without keys) is read once.
TakenRows blocksHolding(const std::vector<EarlierBlock>& blocks, const std::set<std::string>& flowIds);

// summary (the block of db's) with the rows of flowIds made edges: their figures taken
// out of its flows, the rows added to its edges. A row that already is an edge stays
// as it is. The figures are recounted from the block's rows when the digest cannot
// give them without a row (block_summary.h, FlowDigest::remove).
BlockSummary withRowsTaken(sqlite3* db, const BlockSummary& summary, const std::set<std::string>& flowIds);

}  // namespace trelmon::tt
