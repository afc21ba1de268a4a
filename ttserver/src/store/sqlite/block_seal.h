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

// Replaces dir/name (a block that took writes) with its sealed copy: (1) a new file
// beside it takes the block's rows, every B-tree written in key order and the random
// keys (FlowID, identifiers) made in bulk; (2) the key filter is added; (3) the copy,
// in rollback-journal mode (the file alone is the block), is synced; (4) it is
// renamed over the block. Each step can be redone from the start after a crash.
// Stops early (throws) when stop() turns true.
SealedStats sealBlock(const std::string& dir, const std::string& name, const std::function<bool()>& stop);

}  // namespace trelmon::tt
