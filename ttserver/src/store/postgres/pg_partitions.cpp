// Day partitions: their names, their making ahead of need, and their dropping.
#include "store/postgres/pg_partitions.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace trelmon::tt::pg {
namespace {

// Each partitioned table and the partitions of a day: "<table>_p<YYYYMMDD>".
const char* const kTables[] = {"events", "transactions", "links"};
// Making and detaching partitions: one at a time across servers ("ttpt" in ASCII).
constexpr const char* kPartitionLock = "SELECT pg_advisory_xact_lock(1953788020)";
// Counting and dropping detached tables: one pruner at a time ("ttpr"), apart from
// the lock above, so that a long count never holds up a server making a partition.
constexpr const char* kPruneLock = "SELECT pg_advisory_xact_lock(1953788018)";
// What may wait, retention and partitions made ahead, waits at most this long for a
// table lock: a waiting DETACH or CREATE queues every later writer behind it.
constexpr const char* kLockPatience = "SET LOCAL lock_timeout = '100ms'";

// After a partition made ahead did not get its table's lock, the next try waits this long.
constexpr auto kAheadRetry = std::chrono::seconds(60);

std::string dayName(int64_t day) {
  std::time_t t = static_cast<std::time_t>(day * kDaySeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[48];  // room for any int, though a day of uint32 seconds has four-digit years
  std::snprintf(out, sizeof out, "p%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return out;
}

// The day of a partition's name suffix "YYYYMMDD"; -1 when it is not one.
int64_t dayOfName(const std::string& yyyymmdd) {
  std::tm tm{};
  if (yyyymmdd.size() != 8 || std::sscanf(yyyymmdd.c_str(), "%4d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm)) / kDaySeconds;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Tables with a partition's name that no partitioned table holds: detached by a step
// that stopped before it dropped them.
const char* const kDetachedTables = R"(
SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname = current_schema() AND c.relkind = 'r' AND NOT c.relispartition
  AND c.relname ~ '^(events|transactions|links)_p[0-9]{8}$'
)";

}  // namespace

std::string partitionOf(const std::string& table, int64_t day) { return table + "_" + dayName(day); }

std::string createPartitionsSql(int64_t day) {
  const std::string from = std::to_string(day * kDaySeconds), to = std::to_string((day + 1) * kDaySeconds);
  std::string sql;
  for (const char* table : kTables)
    sql += std::string("CREATE TABLE IF NOT EXISTS ") + table + "_" + dayName(day) + " PARTITION OF " + table +
           " FOR VALUES FROM (" + from + ") TO (" + to + ");\n";
  return sql;
}

void Partitions::ensure(const std::set<int64_t>& days) {
  if (days.empty()) return;
  std::set<int64_t> wanted;
  for (int64_t day : days)
    if (known_.count(day) == 0) wanted.insert(day);
  if (!wanted.empty()) {
    make(wanted, false);
    known_.insert(wanted.begin(), wanted.end());
  }
  // The day after the newest is made ahead, so that the first batch after midnight
  // finds it. Making a partition locks its table, so this waits only briefly behind a
  // long reader, and after a miss tries again only a while later.
  const int64_t ahead = *days.rbegin() + 1;
  const auto now = std::chrono::steady_clock::now();
  if (known_.count(ahead) != 0 || now < aheadRetry_) return;
  try {
    make({ahead}, true);
    known_.insert(ahead);
  } catch (const PgError& e) {
    c_.abandon();
    if (e.state != "55P03") throw;
    aheadRetry_ = now + kAheadRetry;
  }
}

void Partitions::make(const std::set<int64_t>& days, bool briefly) {
  c_.exec("BEGIN");
  c_.exec(kPartitionLock);
  if (briefly) c_.exec(kLockPatience);
  for (int64_t day : days) c_.exec(createPartitionsSql(day));
  c_.exec("COMMIT");
}

std::set<int64_t> Partitions::attachedDays() {
  std::set<int64_t> days;
  c_.eachRow("SELECT substr(c.relname, 9)::bytea FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
             "WHERE i.inhparent = 'events'::regclass",
             {}, [&](const Result& r, int i) {
               const int64_t day = dayOfName(r.bytes(i, 0));
               if (day >= 0) days.insert(day);
             });
  return days;
}

Partitions::Dropped Partitions::dropDetached() {
  Dropped d;
  c_.exec("BEGIN");
  c_.exec(kPruneLock);
  std::vector<std::string> names;
  c_.eachRow(kDetachedTables, {}, [&](const Result& r, int i) { names.push_back(r.bytes(i, 0)); });
  for (const std::string& name : names) {
    // The names come from the catalogue and match the pattern above: plain identifiers.
    if (name.compare(0, 7, "events_") == 0) {
      Result r = c_.run("SELECT count(*) FROM " + name, {}, true);
      d.events += static_cast<uint64_t>(r.integer(0, 0));
    } else if (name.compare(0, 13, "transactions_") == 0) {
      // Transactions gone whole: none of their shares is left in another day.
      Result r = c_.run("SELECT count(DISTINCT flow_id) FROM " + name +
                            " d WHERE NOT EXISTS (SELECT 1 FROM transactions t WHERE t.flow_id = d.flow_id)",
                        {}, true);
      d.transactions += static_cast<uint64_t>(r.integer(0, 0));
    }
    c_.exec("DROP TABLE " + name);
  }
  c_.exec("COMMIT");
  return d;
}

Partitions::Dropped Partitions::dropOldestBefore(uint32_t beforeSeconds) {
  Dropped d = dropDetached();
  const auto start = std::chrono::steady_clock::now();
  c_.exec("BEGIN");
  c_.exec(kLockPatience);
  // Under the lock of those who make partitions, so that two pruners (or a pruner and
  // a server making the day again) never meet half way.
  c_.exec(kPartitionLock);
  std::set<int64_t> days = attachedDays();
  if (days.empty() || (*days.begin() + 1) * kDaySeconds > static_cast<int64_t>(beforeSeconds)) {
    c_.exec("COMMIT");
    d.done = true;
    return d;
  }
  const int64_t day = *days.begin();
  for (const char* table : kTables)
    c_.exec(std::string("ALTER TABLE ") + table + " DETACH PARTITION " + table + "_" + dayName(day));
  // What late writes the day had goes with it (the flows page's summaries of the days
  // beside it are then worked out again), and so does its stored summary.
  c_.exec("DELETE FROM late_writes WHERE day = " + std::to_string(day));
  c_.exec("DELETE FROM day_summaries WHERE day = " + std::to_string(day));
  c_.exec("COMMIT");
  d.writeMs = msSince(start);
  known_.erase(day);
  Dropped counted = dropDetached();
  d.transactions += counted.transactions;
  d.events += counted.events;
  return d;
}

}  // namespace trelmon::tt::pg
