// The flows page from day summaries: each closed day's transactions are folded once
// into flow digests, and only the open days and the transactions that reach beyond
// their day are folded at each read.
//
// A day is summarised once the day after it has closed too (its end is two hours
// past), so that a transaction's neighbours are settled: a transaction of the day
// counts in its digests when none of its shares lies in the day before or after. The
// others (crossing midnight) are the day's edges: each read folds them whole from
// their shares with those of the open days, so a transaction that spans days counts
// once. A transaction whose events lie in two days with a whole day between them
// without its events counts in each.
//
// A batch that writes a day that ended more than an hour before leaves a row in
// late_writes; a summary is kept with the count and newest id of those rows for its
// day and both neighbours, and worked out again when they change. A summary that
// counted transactions without their end is worked out again after a new bad frame
// of a session (it may fail them). A server that takes events stores each closed
// day's summary in the database (pg_stored_summaries.h); a reader takes a day's
// stored summary when its stamps still hold, folds the day itself when there is none
// or a stale one, and keeps what it has in memory for its next reads. A day keeps
// the digests of its first 10,000 names; the transactions of further names are
// counted as omitted.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_day_fold.h"
#include "store/postgres/pg_partitions.h"
#include "ttstore/flow_digest.h"

namespace trelmon::tt::pg {

class DaySummaries {
 public:
  DaySummaries(Connection& c, Partitions& partitions) : c_(c), partitions_(partitions) {}
  // The digests of every transaction (or of those whose flow name is the bytes given),
  // at most maxNames names; none when the summaries kept changing under the read
  // (late writes to closed days arriving all the while): then read every transaction.
  std::optional<FlowDigests> digests(const std::optional<std::string>& flowName, size_t maxNames);

 private:
  // Brings the summary of every day of closed up to date: kept, stored or folded.
  void refresh(const std::vector<int64_t>& closed);
  DaySummary summarize(int64_t day);
  // Folds the shares of the days from liveFrom on and the edges of the summaries into table.
  void foldLive(int64_t liveFrom, const std::optional<std::string>& flowName, FlowDigestTable& table);

  Connection& c_;
  Partitions& partitions_;
  std::map<int64_t, DaySummary> days_;
};

}  // namespace trelmon::tt::pg
