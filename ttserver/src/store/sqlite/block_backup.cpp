// An online backup of a block store: every block listed when the backup starts,
// each copied as one consistent snapshot (VACUUM INTO reads in one read transaction,
// beside the writer), then the catalogue. The head's copy holds the marks of exactly
// the events it holds, so the copy is a store that resumes without loss or doubles
// for what it holds; a block dropped by retention meanwhile is left out.
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "store/sqlite/block_files.h"
#include "store/sqlite/block_store.h"

namespace trelmon::tt {
namespace fs = std::filesystem;
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// False when the block is gone (dropped since the catalogue was read).
bool copyBlock(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (!fs::exists(from, ec)) return false;
  sqlite3* opened = nullptr;
  const int rc = sqlite3_open_v2(from.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, CloseDb> db(opened);
  if (rc != SQLITE_OK && !fs::exists(from, ec)) return false;  // dropped between the two looks
  if (rc != SQLITE_OK)
    throw std::runtime_error("cannot open " + from + ": " + (opened ? sqlite3_errmsg(opened) : "out of memory"));
  sqlite3_busy_timeout(db.get(), 10000);
  execSql(db.get(), ("VACUUM INTO " + sqlQuoted(to)).c_str());
  syncFile(to);
  return true;
}

}  // namespace

void BlockStore::backupTo(const std::string& dest) {
  std::error_code ec;
  if (fs::exists(dest, ec)) throw std::runtime_error(dest + " exists; a backup goes to a new path");
  refresh();
  Catalogue copy = catalogue_;
  fs::create_directories(dest);
  std::vector<BlockEntry> kept;
  for (const BlockEntry& b : copy.blocks) {
    const std::string name = blockFileName(b.number);
    if (copyBlock(blockPath(b.number), dest + "/" + name)) kept.push_back(b);
  }
  copy.blocks = kept;
  writeCatalogue(dest, copy);  // last: a directory without it is no store
}

}  // namespace trelmon::tt
