// A block's summary: per flow name the digest of the block's whole transactions, and
// its edge rows, the transactions that may have events in another block. Readers add
// up the digests of every block and merge the edge rows by FlowID, so a transaction
// that straddles blocks counts once, whole (in the minute it started). A sealed
// block holds its summary in tables of its own (STORE.md); the head's is computed
// from its rows when asked.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "ttstore/flow_digest.h"

namespace trelmon::tt {

// By an earlier block's number, FlowIDs of rows it counted whole.
using TakenRows = std::map<uint64_t, std::set<std::string>>;

struct BlockSummary {
  std::map<std::string, FlowDigest> flows;  // by flow name: the whole transactions
  std::vector<TransactionSummary> edges;    // the rows that may be part of a transaction
  // The rows of earlier blocks that this block's edges continue, though those blocks
  // counted them whole (late_rows.h); readers make them edges of their blocks.
  TakenRows taken;
  bool takenKnown = false;  // false: not looked for yet (a block sealed before they were kept)
};

// The FlowIDs of the edge rows of the blocks before one.
using EdgeIds = std::unordered_set<std::string>;

// The summary of a block's rows. A row is an edge when its transaction has not ended
// in it (its later events go to a later block), or when its FlowID is an edge of an
// earlier block (it continues one). Every other row is a whole transaction.
BlockSummary summarizeBlock(sqlite3* db, const EdgeIds& edgesBefore);

// The head's summary kept up to date from its rows between calls: each call reads the
// rows added since the last one (a row's key only grows) and the edge rows again (the
// transactions still open there); a whole transaction, once counted, stays counted,
// so a reader starts a new one when the writer has added to an ended transaction
// (endedChanged: the writer's count of such batches when this one started).
class HeadSummary {
 public:
  HeadSummary(uint64_t block, uint64_t endedChanged) : block_(block), endedChanged_(endedChanged) {}
  uint64_t block() const { return block_; }
  uint64_t endedChanged() const { return endedChanged_; }
  // The summary now; edgesBefore are the edges of the blocks before the head.
  BlockSummary refresh(sqlite3* db, const EdgeIds& edgesBefore);

 private:
  uint64_t block_;
  uint64_t endedChanged_;
  std::map<std::string, FlowDigest> whole_;  // the whole transactions counted so far
  std::set<int64_t> edges_;                  // keys of the rows that were edges
  int64_t lastKey_ = 0;                      // the highest key read
};

// The summary written into a block, or none when the block has none (sealed before
// summaries were kept, or the head).
std::optional<BlockSummary> readBlockSummary(sqlite3* db);
// Writes summary into the block in one transaction, in place of one it may hold.
void writeBlockSummary(sqlite3* db, const BlockSummary& summary);

// The seal's one call: writes the summary of block number `number` of dir into the
// block (open in db), the earlier blocks' edges read from the catalogue's blocks
// before it, and the rows of theirs its edges take (all of them are sealed: the
// sealer seals the oldest block first).
void summarizeSealedBlock(sqlite3* db, const std::string& dir, uint64_t number);

}  // namespace trelmon::tt
