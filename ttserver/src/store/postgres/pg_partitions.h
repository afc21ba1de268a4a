// The day partitions of the PostgreSQL store: events, transactions and links are each
// split by their own time column into the same UTC days, one partition per table and
// day, made when a batch first needs the day (with the next day made ahead), and
// dropped whole by retention.
#pragma once
#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "store/postgres/pg_connection.h"

namespace trelmon::tt::pg {

constexpr int64_t kDaySeconds = 86400;
inline int64_t dayOf(int64_t seconds) { return seconds / kDaySeconds; }

// The statements that make the partitions of day in every partitioned table, if missing.
std::string createPartitionsSql(int64_t day);
// The partition of table ("events", "transactions" or "links") for day.
std::string partitionOf(const std::string& table, int64_t day);

class Partitions {
 public:
  explicit Partitions(Connection& c) : c_(c) {}
  // Makes the partitions of every day of days that has none, and of the day after the
  // newest, each in a transaction of its own (call it outside one). Servers that share
  // the database take turns, so two never make the same partition.
  void ensure(const std::set<int64_t>& days);
  // Forgets which days exist (another server's retention may have dropped some).
  void forget() { known_.clear(); }
  // The days whose events partition is attached, oldest first.
  std::set<int64_t> attachedDays();

  // One step of retention: the oldest day that ends at or before beforeSeconds is
  // detached from every table in one short transaction (writeMs), then counted and
  // dropped. Tables a stopped step had detached but not dropped go first. done when no
  // such day is left.
  struct Dropped {
    uint64_t transactions = 0;  // gone whole: none of their events is left in another day
    uint64_t events = 0;
    double writeMs = 0;
    bool done = false;
  };
  Dropped dropOldestBefore(uint32_t beforeSeconds);

 private:
  Dropped dropDetached();
  // Makes the partitions of days in one transaction; briefly: giving up (55P03) when a
  // table stays locked.
  void make(const std::set<int64_t>& days, bool briefly);
  Connection& c_;
  std::set<int64_t> known_;  // days known to have their partitions
  std::chrono::steady_clock::time_point aheadRetry_{};  // no day made ahead before this
};

}  // namespace trelmon::tt::pg
