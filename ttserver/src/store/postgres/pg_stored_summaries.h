// Closed days' summaries kept in the database (day_summaries), so that every reader,
// in any process and after any restart, answers the flows page from them instead of
// folding every closed day itself. A server that takes events works them out off its
// ingest path and stores them; readers only read them, and check their stamps as
// they check those of the summaries they fold themselves (pg_day_summaries.h).
//
// Servers sharing the database take turns per day (an advisory lock tried, never
// waited for: a day another server is working out is skipped), and a day's row is
// replaced whole (one row per day, ON CONFLICT), so two servers never store a day
// twice or half. Retention deletes a day's row in the transaction that detaches the
// day; a row of a day no longer attached (a summary that raced a detach) is deleted by
// the next pass and never read meanwhile.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_day_fold.h"
#include "store/postgres/pg_partitions.h"

namespace trelmon::tt::pg {

// The writer of a server that takes events. A day without a stored summary is stored
// at the next pass; one whose summary went stale is stored again once its stamps have
// held from one pass to the next, so that a day that late writes (or new bad frames)
// keep changing is folded by its readers meanwhile, not by the writer at every pass.
class DaySummaryWriter {
 public:
  DaySummaryWriter(Connection& c, Partitions& partitions) : c_(c), partitions_(partitions) {}
  // Stores the summary of every closed, attached day that is due, newest first, each in
  // a transaction of its own, until stop() says so; returns how many it stored. Call
  // it outside a transaction, on a connection that may write.
  uint64_t storeClosedDays(const std::function<bool()>& stop);

 private:
  Connection& c_;
  Partitions& partitions_;
  std::map<int64_t, std::string> staleAt_;  // the stamps of stale days at the last pass
};

// The stored summaries of days, with the stamps they were worked out at. A row that
// does not decode is left out (with a word on stderr): the reader folds that day.
std::map<int64_t, DaySummary> loadDaySummaries(Connection& c, const std::vector<int64_t>& days);

}  // namespace trelmon::tt::pg
