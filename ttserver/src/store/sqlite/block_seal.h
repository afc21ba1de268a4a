// Sealing a block: its read-only copy, made off the ingest path.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace trelmon::tt {

// What a sealed block covers, for the catalogue.
struct SealedStats {
  uint32_t firstSeconds = 0, lastSeconds = 0;
  uint64_t events = 0, transactions = 0;
};

// Seals dir/name (a block that took writes) in its own file, one SQLite transaction
// a step, so that its rows are never written again: (1) the random keys (FlowID,
// identifiers) made in bulk; (2) the key filter added; (3) the summary written; (4)
// the write-ahead log checkpointed into the file and emptied, the file synced. A seal
// cut short is done again from the start, and skips the steps already committed.
// Stops early (throws) when stop() turns true.
SealedStats sealBlock(const std::string& dir, const std::string& name, const std::function<bool()>& stop);

}  // namespace trelmon::tt
