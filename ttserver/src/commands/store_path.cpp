// The kinds of path --db can name: a store directory (it has a catalogue), a
// single-file store of an earlier version (a SQLite file with the server's tables, which
// a server upgrades), nothing yet (a server makes a store there), or something else,
// which is refused with what it is.
#include "commands/store_path.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "store/sqlite/block_catalogue.h"
#include "ttstore/store.h"

namespace trelmon::tt {
namespace {

namespace fs = std::filesystem;

// The nearest part of path that is there, when it is not a directory: a path beneath
// a file can hold no store.
std::string fileAbove(const std::string& path) {
  std::error_code ec;
  for (fs::path p = fs::path(path).parent_path(); !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec)) return fs::is_directory(p, ec) ? "" : p.string();
    if (p == p.parent_path()) break;
  }
  return "";
}

// Whether the SQLite file at path is another program's: no layout version and no
// events table, as the store judges a file it reads.
bool foreignSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  bool foreign = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    const char* sql =
        "SELECT (SELECT user_version FROM pragma_user_version) = 0 AND "
        "(SELECT count(*) FROM sqlite_master WHERE name = 'events') = 0";
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      foreign = sqlite3_column_int(s, 0) == 1;
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return foreign;
}

std::string fileProblem(const std::string& path, const struct stat& st) {
  if (st.st_size == 0) return path + " is an empty file, not a ttserver store";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path + ": " + std::strerror(errno);
  char head[16] = {};  // SQLite's header string, its NUL included
  in.read(head, sizeof head);
  if (in.gcount() != sizeof head || std::memcmp(head, "SQLite format 3", sizeof head) != 0)
    return path + " is a file that is not a ttserver store (not a SQLite database)";
  if (foreignSqlite(path)) return path + " is a SQLite database of another program, not a ttserver store";
  return "";
}

std::string directoryProblem(const std::string& path, bool making) {
  std::error_code ec;
  if (fs::exists(cataloguePath(path), ec)) return "";
  // A server makes its store in an empty directory, and finishes one whose making was
  // cut short (the store itself tells those apart from anything else).
  if (making) return "";
  if (fs::is_empty(path, ec)) return path + " is an empty directory, not a ttserver store";
  return path + " is a directory without a catalogue, not a ttserver store";
}

}  // namespace

std::string storePathProblem(const std::string& db, bool making) {
  if (isPostgresUri(db)) return "";
  struct stat st {};
  if (::stat(db.c_str(), &st) != 0) {
    const int error = errno;
    if (const std::string file = fileAbove(db); !file.empty())
      return (making ? "cannot make a store at " : "no store at ") + db + ": " + file + " is a file, not a directory";
    if (error == ENOENT) return "";  // a server makes it; a reader says there is no store
    return "cannot reach " + db + ": " + std::strerror(error);
  }
  if (S_ISDIR(st.st_mode)) return directoryProblem(db, making);
  if (S_ISREG(st.st_mode)) return fileProblem(db, st);
  return db + " is neither a directory nor a file, not a ttserver store";
}

}  // namespace trelmon::tt
