// The links of a block that has no index of them (the head, which keeps none so that
// ingest never writes to random pages of one, or a block not sealed yet), kept by a
// reader in memory: by identifier, the rowids of the block's link rows. A block's link
// rows are only ever appended, so each refresh reads just the rows added since the one
// before, and a stitched transaction finds an identifier's rows without reading all of
// the block's links each time.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace trelmon::tt {

class UnindexedLinks {
 public:
  // Beyond maxRows rows the map is not kept (16 bytes a slot): the reader reads the
  // block's links instead.
  explicit UnindexedLinks(uint64_t maxRows) : maxRows_(maxRows) {}

  // Takes in the rows added since the last call; false (and the map emptied) when
  // the block holds more than maxRows rows.
  bool refresh(sqlite3* db);
  // Appends the rowids of the rows that may carry (kind, value): rows with the same
  // hash; the caller compares each row's identifier.
  void candidates(int kind, std::string_view value, std::vector<int64_t>& out) const;

 private:
  struct Slot {
    uint64_t hash;
    int64_t rowid;  // 0: empty (rowids start at 1)
  };
  static uint64_t hashOf(int kind, std::string_view value);
  void insert(uint64_t hash, int64_t rowid);
  void grow();
  void clear();

  uint64_t maxRows_;
  std::vector<Slot> slots_;  // open addressing, linear probing; a power of two long
  uint64_t used_ = 0;
  int64_t last_ = 0;  // the highest rowid taken in
};

}  // namespace trelmon::tt
