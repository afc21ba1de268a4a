// Head creation, file removal and syncing for the block store.
#include "store/sqlite/block_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "store/sqlite/sqlite_schema.h"
#include "store/sqlite/sqlite_statement.h"

namespace trelmon::tt {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

void syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  const int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it, so the message reports the fsync failure.
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error("cannot sync " + path + ": " + std::strerror(err));
}


}  // namespace

void removeBlockFiles(const std::string& path) {
  // Each unlink result is ignored, so suffixes that do not exist are skipped without error.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

std::string sqlQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Each single quote is doubled: a'b becomes 'a''b'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

void syncFile(const std::string& path) { syncPath(path, O_RDONLY); }
void syncDirectory(const std::string& dir) { syncPath(dir, O_RDONLY | O_DIRECTORY); }

void createHeadBlock(const std::string& path, const std::string& previous) {
  // Removing first means a head is always built from an empty file, never on leftovers of an
  // interrupted attempt.
  removeBlockFiles(path);
  sqlite3* opened = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The handle is owned before rc is checked, because sqlite3_open_v2 can return a handle that
  // must be closed even when it fails.
  std::unique_ptr<sqlite3, CloseDb> db(opened);
  if (rc != SQLITE_OK)
    throw std::runtime_error("cannot create " + path + ": " + (opened ? sqlite3_errmsg(opened) : "out of memory"));
  // Waits up to 10000 ms on a locked database instead of failing at once.
  sqlite3_busy_timeout(db.get(), 10000);
  execSql(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  // Lets a test kill the process after the file exists but before any marks are copied.
  if (!previous.empty()) storeFaultPoint("roll-1");
  if (!previous.empty()) execSql(db.get(), ("ATTACH " + sqlQuoted(previous) + " AS previous").c_str());
  // The tables and the carried marks commit together: a head exists with its marks
  // or not at all.
  execSql(db.get(), "BEGIN IMMEDIATE");
  try {
    createSqliteTables(db.get());
    if (!previous.empty())
      execSql(db.get(), "INSERT INTO sessions(id, last_seq) SELECT id, last_seq FROM previous.sessions;"
                        "UPDATE event_ids SET last = (SELECT last FROM previous.event_ids);");
    execSql(db.get(), "COMMIT");
  } catch (...) {
    // The rollback's own result is ignored so that the original exception is the one rethrown.
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  // Detaching comes after the commit, since a database cannot be detached while the transaction
  // that uses it is open.
  if (!previous.empty()) execSql(db.get(), "DETACH previous");
  // A checkpoint puts the new head wholly into its file before the catalogue names it.
  execSql(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
  syncFile(path);
}

void storeFaultPoint(const char* step) {
  const char* at = std::getenv("TTSERVER_STORE_KILL_AT");
  // SIGKILL cannot be caught, so no cleanup or destructor runs past this step.
  if (at != nullptr && std::strcmp(at, step) == 0) std::raise(SIGKILL);
}

}  // namespace trelmon::tt
