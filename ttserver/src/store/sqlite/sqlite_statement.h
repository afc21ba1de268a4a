// A prepared SQLite statement that finalizes itself, with the binds and reads the
// embedded store uses.
#pragma once
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace trelmon::tt {

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("prepare failed: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() { return stmt_; }
  void blob(int i, const std::string& s) {
    sqlite3_bind_blob(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  void blobOrNull(int i, const std::string& s) {
    if (s.empty()) sqlite3_bind_null(stmt_, i); else blob(i, s);
  }
  // Binds without a copy: the bytes must stay put until the statement is stepped and
  // reset (step() below also clears the bindings).
  void blobStatic(int i, std::string_view v) {
    sqlite3_bind_blob(stmt_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  void blobStaticOrNull(int i, std::string_view v) {
    if (v.empty()) sqlite3_bind_null(stmt_, i); else blobStatic(i, v);
  }
  std::string column(int i) {
    const void* p = sqlite3_column_blob(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  int64_t integer(int i) { return sqlite3_column_int64(stmt_, i); }
  // Steps to the next row of a query: true at a row, false after the last one. Any
  // other answer (a damaged file, a full disk) throws, so a read never ends early
  // in silence. After false the statement is reset for new binds.
  bool next() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    sqlite3_reset(stmt_);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
    return false;
  }
  // Runs a statement that returns no row, and makes it ready for the next binds.
  void step() {
    int rc = sqlite3_step(stmt_);
    finish(rc, SQLITE_DONE);
  }
  // Runs a statement that returns one row, and gives its first column.
  int64_t stepForInteger() {
    int rc = sqlite3_step(stmt_);
    int64_t value = rc == SQLITE_ROW ? sqlite3_column_int64(stmt_, 0) : 0;
    finish(rc, SQLITE_ROW);
    return value;
  }

 private:
  void finish(int rc, int wanted) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (rc != wanted) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs sql (any number of statements); throws with SQLite's message when one fails.
inline void execSql(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err != nullptr ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("sqlite: " + why);
  }
}

}  // namespace trelmon::tt
