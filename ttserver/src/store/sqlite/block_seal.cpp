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

Db openFile(const std::string& path, int flags) {
  sqlite3* opened = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &opened, flags, nullptr);
  Db db(opened);
  if (rc != SQLITE_OK)
    throw std::runtime_error("cannot open " + path + ": " + (opened ? sqlite3_errmsg(opened) : "out of memory"));
  sqlite3_busy_timeout(db.get(), 10000);
  return db;
}

int stopWhenAsked(void* stop) { return (*static_cast<const std::function<bool()>*>(stop))() ? 1 : 0; }

}  // namespace

SealedStats sealBlock(const std::string& dir, const std::string& name, const std::function<bool()>& stop) {
  const std::string path = dir + "/" + name;
  const std::string copy = dir + "/" + name.substr(0, name.find('.')) + ".sealing";
  removeBlockFiles(copy);
  SealedStats stats;
  {
    Db sealed = openFile(copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // No journal: a copy cut short is removed and made again from the start. The
    // cache holds the B-trees' growing ends and the sorts of the keys.
    execSql(sealed.get(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-32768;");
    sqlite3_progress_handler(sealed.get(), 10000, stopWhenAsked, const_cast<std::function<bool()>*>(&stop));
    execSql(sealed.get(), ("ATTACH " + sqlQuoted(path) + " AS head").c_str());
    execSql(sealed.get(), "BEGIN");
    copySortedBlock(sealed.get());
    execSql(sealed.get(), "COMMIT");
    execSql(sealed.get(), "DETACH head");
    storeFaultPoint("seal-1");
    execSql(sealed.get(), "BEGIN");
    writeBlockFilter(sealed.get());
    execSql(sealed.get(), "COMMIT");
    storeFaultPoint("seal-2");
    execSql(sealed.get(), "PRAGMA journal_mode=DELETE");
    summarizeSealedCopy(sealed.get(), dir, std::stoull(name));
    Statement range(sealed.get(), "SELECT coalesce(min(seconds), 0), coalesce(max(seconds), 0), count(*) FROM events");
    if (range.next()) {
      stats.firstSeconds = static_cast<uint32_t>(range.integer(0));
      stats.lastSeconds = static_cast<uint32_t>(range.integer(1));
      stats.events = static_cast<uint64_t>(range.integer(2));
    }
    stats.transactions =
        static_cast<uint64_t>(Statement(sealed.get(), "SELECT count(*) FROM transactions").stepForInteger());
  }
  syncFile(copy);
  storeFaultPoint("seal-3");
  if (std::rename(copy.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename " + copy);
  syncDirectory(dir);
  // The head's write-ahead files belong to the file just replaced; connections that
  // still read it keep them open.
  for (const char* suffix : {"-wal", "-shm"}) std::remove((path + suffix).c_str());
  storeFaultPoint("seal-4");
  return stats;
}

}  // namespace trelmon::tt
