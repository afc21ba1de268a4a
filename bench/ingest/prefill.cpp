// Writes a large store directly as sealed blocks (see prefill.h).
#include "prefill.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bare_rows.h"
#include "recording.h"
#include "store/sqlite/block_seal.h"
#include "ttstore/store.h"

namespace ingest {

using trelmon::tt::Event;

// The bare loop adds one to a transaction's event count per commit it appears in,
// keeps its first event's time as its last and never marks a transaction ended (the
// baseline's cost, not the server's); a block the server will read must hold each
// transaction's real count, last event and end, which its readers show, its check
// verifies and its summary counts (a transaction not ended in its block is an edge,
// merged across blocks by every read).
const char* const kRollUpTransactions =
    "UPDATE transactions SET event_count = (SELECT count(*) FROM events e WHERE e.tx = transactions.tx),"
    " ended = EXISTS(SELECT 1 FROM events e WHERE e.tx = transactions.tx AND e.type = 4),"
    " (last_seconds, last_fraction) = (SELECT seconds, fraction FROM events e WHERE e.tx = transactions.tx"
    " ORDER BY seconds DESC, fraction DESC LIMIT 1)";

// Gives a block the bare loop wrote its transactions' true counts, before it is sealed
// (a scratch file: no journal).
void rollUp(const std::string& block) {
  sqlite3* h = nullptr;
  const bool done =
      sqlite3_open(block.c_str(), &h) == SQLITE_OK &&
      sqlite3_exec(h, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-65536;", nullptr, nullptr,
                   nullptr) == SQLITE_OK &&
      sqlite3_exec(h, kRollUpTransactions, nullptr, nullptr, nullptr) == SQLITE_OK;
  const std::string why = done ? "" : sqlite3_errmsg(h);
  sqlite3_close(h);
  if (!done) throw std::runtime_error("cannot finish " + block + ": " + why);
}

uint64_t countIn(const std::string& file, const char* sql) {
  sqlite3* h = nullptr;
  uint64_t n = 0;
  if (sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      n = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return n;
}

// The event rows of every block of the store.
uint64_t eventRows(const std::string& db) {
  uint64_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(db, ec))
    if (entry.path().extension() == ".block") n += countIn(entry.path().string(), "SELECT count(*) FROM events");
  return n;
}

namespace {

std::string blockName(uint64_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "%06llu.block", static_cast<unsigned long long>(number));
  return name;
}

// Block number (1, 2, ...) of a store of count events: its events, sealed, at
// db/NNNNNN.block. Returns the block's catalogue line.
std::string makeBlock(const std::string& db, const std::vector<Event>& sample, size_t count, unsigned long first,
                      size_t blockEvents, uint64_t number) {
  // Copy c of the sample is moved back by (copies - 1 - c) times the span of a copy, so
  // that copies follow each other and blocks of blockEvents span kPrefillBlockSpanSeconds.
  const uint64_t copies = (count + sample.size() - 1) / sample.size();
  const uint64_t copySpan = kPrefillBlockSpanSeconds * sample.size() / blockEvents;
  const std::string scratch = db + ".scratch-" + std::to_string(number);
  std::filesystem::remove_all(scratch);
  {
    BareWriter writer(scratch, true);
    size_t done = static_cast<size_t>(number - 1) * blockEvents;
    const size_t end = std::min(count, done + blockEvents);
    while (done < end) {
      const size_t n = std::min(size_t{200000}, end - done);
      const unsigned long copy = first + static_cast<unsigned long>(done / sample.size());
      std::vector<Event> events = workload(sample, n + done % sample.size(), copy);
      events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(done % sample.size()));
      for (size_t i = 0; i < events.size(); ++i)
        events[i].seconds -= static_cast<uint32_t>((copies - 1 - (done + i) / sample.size()) * copySpan);
      writer.write(events, 8192);
      done += n;
    }
  }
  rollUp(scratch + "/000001.block");
  // Sealed as ttserver seals a block: keys, filter and summary.
  const trelmon::tt::SealedStats sealed = trelmon::tt::sealBlock(scratch, "000001.block", [] { return false; });
  std::filesystem::rename(scratch + "/000001.block", db + "/" + blockName(number));
  std::filesystem::remove_all(scratch);
  std::ostringstream line;
  line << "block " << number << " sealed " << std::time(nullptr) << ' ' << sealed.firstSeconds << ' '
       << sealed.lastSeconds << ' ' << sealed.events << ' ' << sealed.transactions << '\n';
  return line.str();
}

}  // namespace

unsigned prefillJobs() { return std::max(1u, std::thread::hardware_concurrency()); }

// Each of jobs processes makes every jobs-th block and leaves its blocks' catalogue
// lines in a file of its own; the catalogue is written last, from those lines.
void prefill(const std::string& db, const std::vector<Event>& sample, size_t count, unsigned long first,
             size_t blockEvents, unsigned jobs) {
  std::filesystem::create_directories(db);
  const uint64_t blocks = (count + blockEvents - 1) / blockEvents;
  std::vector<pid_t> children;
  for (unsigned job = 0; job < jobs; ++job) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start a prefill process");
    if (pid == 0) {
      int code = 0;
      try {
        std::ofstream lines(db + ".lines-" + std::to_string(job));
        for (uint64_t number = 1 + job; number <= blocks; number += jobs)
          lines << makeBlock(db, sample, count, first, blockEvents, number) << std::flush;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "prefill: %s\n", e.what());
        code = 1;
      }
      std::fflush(nullptr);
      ::_exit(code);
    }
    children.push_back(pid);
  }
  bool failed = false;
  for (pid_t pid : children) {
    int status = 0;
    failed |= ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  std::map<uint64_t, std::string> lines;
  for (unsigned job = 0; job < jobs; ++job) {
    std::ifstream in(db + ".lines-" + std::to_string(job));
    for (std::string line; std::getline(in, line);) lines[std::stoull(line.substr(6))] = line + '\n';
    std::filesystem::remove(db + ".lines-" + std::to_string(job));
  }
  if (failed || lines.size() != blocks) throw std::runtime_error("a prefill process failed; " + db + " is incomplete");
  std::ostringstream catalogue;
  for (const auto& [number, line] : lines) catalogue << line;
  const uint64_t head = blocks + 1;
  {
    const std::string scratch = db + ".scratch";
    trelmon::tt::openSqliteStore(scratch).reset();
    std::filesystem::rename(scratch + "/000001.block", db + "/" + blockName(head));
    catalogue << "block " << head << " head " << std::time(nullptr) << " 0 0 0 0\n";
    std::filesystem::remove_all(scratch);
  }
  std::ofstream(db + "/catalogue") << "ttserver-block-store 2\nnext " << head + 1 << '\n'
                                   << catalogue.str() << "end\n";
}

}  // namespace ingest
