// Writes a large store directly as sealed blocks (see prefill.h).
#include "prefill.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bare_rows.h"
#include "recording.h"
#include "store/sqlite/block_seal.h"
#include "ttstore/store.h"

namespace ingest {

using trelmon::tt::Event;

// The bare loop adds one to a transaction's event count per commit it appears in, and
// keeps its first event's time as its last (the baseline's cost, not the server's);
// a block the server will read must hold each transaction's real count and last
// event, which its readers show and its check verifies.
const char* const kRollUpTransactions =
    "UPDATE transactions SET event_count = (SELECT count(*) FROM events e WHERE e.tx = transactions.tx),"
    " (last_seconds, last_fraction) = (SELECT seconds, fraction FROM events e WHERE e.tx = transactions.tx"
    " ORDER BY seconds DESC, fraction DESC LIMIT 1)";

// Gives a block the bare loop wrote its transactions' true counts, before it is sealed.
void rollUp(const std::string& block) {
  sqlite3* h = nullptr;
  const bool done = sqlite3_open(block.c_str(), &h) == SQLITE_OK &&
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

void prefill(const std::string& db, const std::vector<Event>& sample, size_t count, unsigned long first,
             size_t blockEvents) {
  std::filesystem::create_directories(db);
  std::ostringstream catalogue;
  uint64_t number = 1;
  for (size_t done = 0; done < count; ++number) {
    const std::string scratch = db + ".scratch";
    std::filesystem::remove_all(scratch);
    {
      BareWriter writer(scratch);
      for (size_t inBlock = 0; inBlock < blockEvents && done < count;) {
        const size_t n = std::min({size_t{200000}, count - done, blockEvents - inBlock});
        const unsigned long copy = first + static_cast<unsigned long>(done / sample.size());
        std::vector<Event> events = workload(sample, n + done % sample.size(), copy);
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(done % sample.size()));
        writer.write(events, 8192);
        done += n;
        inBlock += n;
      }
    }
    rollUp(scratch + "/000001.block");
    // Sealed as ttserver seals a block: keys, filter and summary.
    const trelmon::tt::SealedStats sealed = trelmon::tt::sealBlock(scratch, "000001.block", [] { return false; });
    char name[32];
    std::snprintf(name, sizeof name, "/%06llu.block", static_cast<unsigned long long>(number));
    std::filesystem::rename(scratch + "/000001.block", db + name);
    catalogue << "block " << number << " sealed " << std::time(nullptr) << ' ' << sealed.firstSeconds << ' '
              << sealed.lastSeconds << ' ' << sealed.events << ' ' << sealed.transactions << '\n';
    std::filesystem::remove_all(scratch);
  }
  {
    const std::string scratch = db + ".scratch";
    trelmon::tt::openSqliteStore(scratch).reset();
    char name[32];
    std::snprintf(name, sizeof name, "/%06llu.block", static_cast<unsigned long long>(number));
    std::filesystem::rename(scratch + "/000001.block", db + name);
    catalogue << "block " << number << " head " << std::time(nullptr) << " 0 0 0 0\n";
    std::filesystem::remove_all(scratch);
  }
  std::ofstream(db + "/catalogue") << "ttserver-block-store 2\nnext " << number + 1 << '\n'
                                   << catalogue.str() << "end\n";
}

}  // namespace ingest
