// A reader's in-memory map of an unindexed block's link rows (see unindexed_links.h).
#include "store/sqlite/unindexed_links.h"

#include <functional>

#include "store/sqlite/sqlite_statement.h"

namespace trelmon::tt {

uint64_t UnindexedLinks::hashOf(int kind, std::string_view value) {
  const uint64_t h = std::hash<std::string_view>{}(value);
  return h ^ ((static_cast<uint64_t>(kind) + 1) * 0x9E3779B97F4A7C15ull);
}

void UnindexedLinks::clear() {
  slots_.clear();
  used_ = 0;
  last_ = 0;
}

bool UnindexedLinks::refresh(sqlite3* db) {
  Statement top(db, "SELECT coalesce(max(rowid), 0) FROM links");
  const int64_t newest = top.next() ? top.integer(0) : 0;
  // Rows are never taken out of such a block; should the rowids go back all the same,
  // start again rather than keep rows that are gone.
  if (newest < last_) clear();
  if (newest > static_cast<int64_t>(maxRows_)) {
    clear();
    return false;
  }
  Statement added(db, "SELECT rowid, kind, value FROM links WHERE rowid > ?1 ORDER BY rowid");
  sqlite3_bind_int64(added.get(), 1, last_);
  while (added.next()) {
    const int64_t rowid = added.integer(0);
    const void* bytes = sqlite3_column_blob(added.get(), 2);
    const std::string_view value(static_cast<const char*>(bytes),
                                 static_cast<size_t>(sqlite3_column_bytes(added.get(), 2)));
    insert(hashOf(static_cast<int>(added.integer(1)), bytes != nullptr ? value : std::string_view()), rowid);
    last_ = rowid;
  }
  return true;
}

void UnindexedLinks::insert(uint64_t hash, int64_t rowid) {
  if ((used_ + 1) * 4 > slots_.size() * 3) grow();  // at most three quarters full
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].rowid != 0) i = (i + 1) & mask;
  slots_[i] = Slot{hash, rowid};
  ++used_;
}

void UnindexedLinks::grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{0, 0});
  used_ = 0;
  for (const Slot& s : old)
    if (s.rowid != 0) insert(s.hash, s.rowid);
}

void UnindexedLinks::candidates(int kind, std::string_view value, std::vector<int64_t>& out) const {
  if (slots_.empty()) return;
  const uint64_t hash = hashOf(kind, value);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask; slots_[i].rowid != 0; i = (i + 1) & mask)
    if (slots_[i].hash == hash) out.push_back(slots_[i].rowid);
}

}  // namespace trelmon::tt
