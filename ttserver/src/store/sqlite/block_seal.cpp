// The seal of a block, step by step (see block_seal.h).
#include "store/sqlite/block_seal.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "store/sqlite/block_files.h"
#include "store/sqlite/block_filter.h"
#include "store/sqlite/block_summary.h"
#include "store/sqlite/sqlite_schema.h"
#include "store/sqlite/sqlite_statement.h"

namespace trelmon::tt {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

Db openBlock(const std::string& path) {
  sqlite3* opened = nullptr;
  // Never created here: a block that is missing is an error, not an empty block.
  const int rc = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr);
  Db db(opened);
  if (rc != SQLITE_OK)
    throw std::runtime_error("cannot open " + path + ": " + (opened ? sqlite3_errmsg(opened) : "out of memory"));
  sqlite3_busy_timeout(db.get(), 10000);
  return db;
}

int stopWhenAsked(void* stop) { return (*static_cast<const std::function<bool()>*>(stop))() ? 1 : 0; }

bool hasTable(sqlite3* db, const char* name) {
  Statement s(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  sqlite3_bind_text(s.get(), 1, name, -1, SQLITE_STATIC);
  return s.stepForInteger() > 0;
}

// One step of the seal in one transaction of the block: done whole or not at all.
template <class Step>
void inTransaction(sqlite3* db, Step step) {
  execSql(db, "BEGIN IMMEDIATE");
  try {
    step();
    execSql(db, "COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace

SealedStats sealBlock(const std::string& dir, const std::string& name, const std::function<bool()>& stop) {
  const std::string path = dir + "/" + name;
  // A copy an earlier version's seal left half made; this version never makes one.
  removeBlockFiles(dir + "/" + name.substr(0, name.find('.')) + ".sealing");
  SealedStats stats;
  {
    Db block = openBlock(path);
    // The block stays in WAL mode: readers (in this process or another) may have it
    // open while it is sealed, and leaving WAL mode needs the file to itself. The
    // cache holds the sorts of the keys.
    execSql(block.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-32768;");
    sqlite3_progress_handler(block.get(), 10000, stopWhenAsked, const_cast<std::function<bool()>*>(&stop));
    // Each step is skipped when a seal cut short by a kill already committed it.
    if (!hasSealKeys(block.get())) inTransaction(block.get(), [&] { addSealKeys(block.get()); });
    storeFaultPoint("seal-1");
    if (!hasTable(block.get(), "key_filter")) inTransaction(block.get(), [&] { writeBlockFilter(block.get()); });
    storeFaultPoint("seal-2");
    if (!hasTable(block.get(), "summary_flows")) summarizeSealedBlock(block.get(), dir, std::stoull(name));
    storeFaultPoint("seal-3");
    {
      Statement range(block.get(), "SELECT coalesce(min(seconds), 0), coalesce(max(seconds), 0), count(*) FROM events");
      if (range.next()) {
        stats.firstSeconds = static_cast<uint32_t>(range.integer(0));
        stats.lastSeconds = static_cast<uint32_t>(range.integer(1));
        stats.events = static_cast<uint64_t>(range.integer(2));
      }
    }  // done reading before the checkpoint
    stats.transactions =
        static_cast<uint64_t>(Statement(block.get(), "SELECT count(*) FROM transactions").stepForInteger());
    // Everything into the file itself, the write-ahead log emptied: the sealed block
    // is its file alone from here on.
    sqlite3_progress_handler(block.get(), 0, nullptr, nullptr);
    Statement checkpoint(block.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
    if (!checkpoint.next() || checkpoint.integer(0) != 0)
      throw std::runtime_error("cannot checkpoint " + path + " (a reader holds its log; tried again later)");
  }
  syncFile(path);
  storeFaultPoint("seal-4");
  return stats;
}

}  // namespace trelmon::tt
