// The seal of a block, step by step (see block_seal.h).
#include "store/sqlite/block_seal.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "store/sqlite/block_files.h"
#include "store/sqlite/block_summary.h"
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
  {
    Db source = openFile(path, SQLITE_OPEN_READONLY);
    sqlite3_progress_handler(source.get(), 10000, stopWhenAsked, const_cast<std::function<bool()>*>(&stop));
    execSql(source.get(), ("VACUUM INTO " + sqlQuoted(copy)).c_str());
  }
  storeFaultPoint("seal-1");
  SealedStats stats;
  {
    Db sealed = openFile(copy, SQLITE_OPEN_READWRITE);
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
  storeFaultPoint("seal-2");
  if (std::rename(copy.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename " + copy);
  syncDirectory(dir);
  // The head's write-ahead files belong to the file just replaced; connections that
  // still read it keep them open.
  for (const char* suffix : {"-wal", "-shm"}) std::remove((path + suffix).c_str());
  storeFaultPoint("seal-3");
  return stats;
}

}  // namespace trelmon::tt
