// The PostgreSQL store's connection: statements, answers and failures.
#include "store/postgres/pg_connection.h"

#include <algorithm>
#include <exception>

namespace trelmon::tt::pg {

// Reads a binary-format integer column. Its 2, 4 or 8 bytes are big-endian and sign-extended from
// that width, so bytes FF FE give -2. Any other width throws a non-retriable error.
int64_t Result::integer(int row, int col) const {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row, col));
  int n = PQgetlength(r_, row, col);
  if (n != 2 && n != 4 && n != 8) throw PgError("postgresql: unexpected integer width " + std::to_string(n), false);
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  if (n == 2) return static_cast<int16_t>(static_cast<uint16_t>(v));
  return n == 4 ? static_cast<int32_t>(static_cast<uint32_t>(v)) : static_cast<int64_t>(v);
}

// Two lower-case hex digits per byte, high nibble first.
std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

SessionId sessionOf(const std::string& bytes) {
  SessionId sid{};
  // A stored session id must have exactly SessionId's size; anything else is a non-retriable
  // error.
  if (bytes.size() != sid.size())
    throw PgError("postgresql: a session id of " + std::to_string(bytes.size()) + " bytes in the sessions table",
                  false);
  std::copy(bytes.begin(), bytes.end(), sid.begin());
  return sid;
}

void Connection::connect() {
  // The old cancel handle and connection are released first, so a reconnect leaves neither behind.
  holdCancel(nullptr);
  PQfinish(conn_);
  // The URI comes last, so what it says wins over these defaults.
  const char* keys[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
  const char* values[] = {"10", "ttserver", uri_.c_str(), nullptr};
  // With expand_dbname set to 1, the URI given as dbname is expanded into its own settings.
  conn_ = PQconnectdbParams(keys, values, 1);
  if (conn_ == nullptr) throw PgError("postgresql: out of memory", false);
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string why = PQerrorMessage(conn_);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    // A failed connect is retriable; running out of memory is not.
    throw PgError("cannot connect to " + describe() + ": " + why, true);
  }
  // Server notices are dropped.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  holdCancel(PQgetCancel(conn_));
  // A reader's connection cannot write, whatever a statement says.
  if (reader_) exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
}

// The transaction is rolled back, or the connection closed when it is in no state to
// take a ROLLBACK (inside a COPY, say).
void Connection::abandon() {
  if (!up()) return;
  PGTransactionStatusType t = PQtransactionStatus(conn_);
  // There is nothing to do outside a transaction.
  if (t == PQTRANS_IDLE) return;
  if (t == PQTRANS_INTRANS || t == PQTRANS_INERROR) {
    Result r(PQexec(conn_, "ROLLBACK"));
    // A ROLLBACK that fails, or any other transaction state, falls through to closing the
    // connection.
    if (r.get() != nullptr && PQresultStatus(r.get()) == PGRES_COMMAND_OK) return;
  }
  holdCancel(nullptr);
  PQfinish(conn_);
  conn_ = nullptr;
}

void Connection::holdCancel(PGcancel* c) {
  // Swapping under the mutex keeps cancel, called from another thread, off a freed handle.
  std::lock_guard<std::mutex> lock(cancelMutex_);
  if (cancel_ != nullptr) PQfreeCancel(cancel_);
  cancel_ = c;
}

void Connection::cancel() {
  std::lock_guard<std::mutex> lock(cancelMutex_);
  char why[256];
  if (cancel_ != nullptr) PQcancel(cancel_, why, sizeof why);  // a failed cancel leaves the statement to end
}

std::string Connection::describe() const {
  if (!up()) {
    size_t scheme = uri_.find("://");
    size_t at = uri_.find('@');
    size_t slash = uri_.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (scheme != std::string::npos && at != std::string::npos && (slash == std::string::npos || at < slash))
      return uri_.substr(0, scheme + 3) + "..." + uri_.substr(at);
    return uri_;
  }
  return std::string("postgresql://") + PQuser(conn_) + "@" + PQhost(conn_) + ":" + PQport(conn_) + "/" +
         PQdb(conn_);
}

Result Connection::run(const char* sql, const std::vector<Param>& params, bool binaryResult) {
  if (!send(sql, params, binaryResult)) fail(nullptr, sql);
  // Only the first result is kept; the rest are drained so the connection can take the next
  // statement.
  Result r(PQgetResult(conn_));
  while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
  check(r, sql);
  return r;
}

bool Connection::send(const char* sql, const std::vector<Param>& params, bool binaryResult) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const Param& p : params) {
    values.push_back(p.value.c_str());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  // No parameter types are given, so the server infers them; each parameter is sent as text or
  // binary by its own flag.
  return PQsendQueryParams(conn_, sql, static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                           formats.data(), binaryResult ? 1 : 0) != 0;
}

void Connection::exec(const char* sql) { check(Result(PQexec(conn_, sql)), sql); }

std::vector<Result> Connection::runScript(const std::string& sql) {
  if (PQsendQuery(conn_, sql.c_str()) == 0) fail(nullptr, sql.c_str());
  // Every result is taken, also after a failure, so the connection is ready again.
  std::vector<Result> results;
  Result error;
  bool failed = false;
  while (PGresult* next = PQgetResult(conn_)) {
    Result r(next);
    // After the first failure the remaining results are only freed, and that first error is what
    // fail reports.
    if (failed) continue;
    const ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      results.push_back(std::move(r));
    } else {
      failed = true;
      error = std::move(r);
    }
  }
  // A dropped connection fails even when no result showed an error.
  if (failed || !up()) fail(error.get(), sql.c_str());
  return results;
}

void Connection::check(const Result& r, const char* sql) {
  ExecStatusType st = r.get() != nullptr ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  // COPY_IN counts as success when starting a COPY, and SINGLE_TUPLE for rows in single-row mode.
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_SINGLE_TUPLE || st == PGRES_COPY_IN) return;
  fail(r.get(), sql);
}

// Retriable when the connection broke, the transaction lost a conflict, the server is
// shutting down or a lock was not had in time.
void Connection::fail(const PGresult* r, const char* sql) {
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  std::string code = state != nullptr ? state : "";
  const char* primary = r != nullptr ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string why = primary != nullptr ? primary : PQerrorMessage(conn_);
  // Only the first line of the message is kept, and the statement is named by its first word, at
  // most 40 characters: "  SELECT x FROM t" gives SELECT.
  why = why.substr(0, why.find('\n'));
  std::string what(sql);
  what.erase(0, std::min(what.find_first_not_of(" \n"), what.size()));
  what = what.substr(0, std::min(what.find_first_of("( \n"), size_t{40}));
  // Retriable cases are a lost connection, SQLSTATE classes 08 and 40, codes starting 57P, and
  // 55P03.
  bool again = PQstatus(conn_) != CONNECTION_OK || code.compare(0, 2, "08") == 0 ||
               code.compare(0, 2, "40") == 0 || code.compare(0, 3, "57P") == 0 || code == "55P03";
  throw PgError("postgresql: " + what + " failed: " + why, again, code);
}

void Connection::eachRow(const std::string& sql, const std::vector<Param>& params,
                         const std::function<void(const Result&, int)>& each) {
  if (!send(sql.c_str(), params, true)) fail(nullptr, sql.c_str());
  // Set right after sending, so each row comes in its own result.
  PQsetSingleRowMode(conn_);
  // Every result is taken, also after a failure, so the connection is ready again.
  bool failed = false;
  Result error;
  std::exception_ptr thrown;
  for (;;) {
    Result r(PQgetResult(conn_));
    if (r.get() == nullptr) break;
    if (failed) continue;
    ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
      try {
        for (int i = 0; i < r.rows(); ++i) each(r, i);
      } catch (...) {
        // An exception from each is kept and rethrown once the results are drained, ahead of any
        // server error.
        failed = true;
        thrown = std::current_exception();
      }
    } else {
      failed = true;
      error = std::move(r);
    }
  }
  if (thrown) std::rethrow_exception(thrown);
  if (failed || !up()) fail(error.get(), sql.c_str());
}

}  // namespace trelmon::tt::pg
