// One libpq connection of the PostgreSQL store: statements with parameters, binary
// answers, rows taken one at a time, and the retry of failures that a new connection
// or a new transaction may mend.
#pragma once
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ttstore/store.h"

namespace trelmon::tt::pg {

// A statement parameter: text, or raw bytes for a bytea.
struct Param {
  std::string value;
  bool binary = false;
};
inline Param bin(const std::string& bytes) { return Param{bytes, true}; }

// A failure of the database; retriable when trying again on a new connection or in a
// new transaction may succeed. state is the SQLSTATE ("" when there was none).
struct PgError : std::runtime_error {
  PgError(const std::string& what, bool again, std::string sqlstate = "")
      : std::runtime_error(what), retriable(again), state(std::move(sqlstate)) {}
  bool retriable;
  std::string state;
};

// An answer; its integers and bytea arrive in binary form when asked so.
class Result {
 public:
  explicit Result(PGresult* r = nullptr) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Result& operator=(Result&& o) noexcept {
    std::swap(r_, o.r_);
    return *this;
  }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  PGresult* get() const { return r_; }
  int rows() const { return PQntuples(r_); }
  bool null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  std::string bytes(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
  }
  // Binary integers arrive in network order, as wide as their column.
  int64_t integer(int row, int col) const;
  // An integer of a text answer.
  int64_t number(int row, int col) const { return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10); }
  // A binary boolean.
  bool truth(int row, int col) const { return PQgetvalue(r_, row, col)[0] != 0; }

 private:
  PGresult* r_;
};

// Lower-case hex of n bytes.
std::string hex(const uint8_t* p, size_t n);
inline std::string hex(const std::string& bytes) {
  return hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
SessionId sessionOf(const std::string& bytes);  // a bytea of 16 bytes

class Connection {
 public:
  Connection(std::string uri, bool reader) : uri_(std::move(uri)), reader_(reader) {}
  ~Connection() {
    holdCancel(nullptr);
    PQfinish(conn_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  PGconn* get() const { return conn_; }
  bool up() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }
  void connect();  // anew, closing the connection held
  // Ends what a failed call left open, so nothing of it reaches a later commit.
  void abandon();
  // Asks the server to cancel the statement running now, if any (it then fails with
  // 57014); the one call that may come from another thread than the statement's.
  void cancel();
  // What the start line shows: never the password the URI may carry.
  std::string describe() const;

  // Sends sql with its parameters; a binary answer brings bytea as raw bytes and
  // integers in network order. A failure throws PgError.
  Result run(const char* sql, const std::vector<Param>& params, bool binaryResult);
  Result run(const std::string& sql, const std::vector<Param>& params, bool binaryResult) {
    return run(sql.c_str(), params, binaryResult);
  }
  void exec(const char* sql);
  void exec(const std::string& sql) { exec(sql.c_str()); }
  // Sends statements separated by semicolons, without parameters, in one round trip,
  // and gives each one's answer (in text) in order. Each statement sees what committed
  // before it began, as separate statements would; the first failure throws PgError,
  // and the statements after it are not run.
  std::vector<Result> runScript(const std::string& sql);
  // Calls each(result, row) for every row of a binary answer, taking rows one at a
  // time so that a large answer never sits whole in memory.
  void eachRow(const std::string& sql, const std::vector<Param>& params,
               const std::function<void(const Result&, int)>& each);
  void check(const Result& r, const char* sql);
  [[noreturn]] void fail(const PGresult* r, const char* sql);

 private:
  bool send(const char* sql, const std::vector<Param>& params, bool binaryResult);
  void holdCancel(PGcancel* c);  // frees the one held
  std::string uri_;
  bool reader_;
  PGconn* conn_ = nullptr;
  std::mutex cancelMutex_;       // guards cancel_ between the connection's thread and cancel()
  PGcancel* cancel_ = nullptr;   // of conn_, while it is up
};

}  // namespace trelmon::tt::pg
