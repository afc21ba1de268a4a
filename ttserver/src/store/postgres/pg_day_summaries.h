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
// of a session (it may fail them). Summaries live in the store's memory: each process
// works out a closed day once, then reuses it. A day keeps the digests of its first
// 10,000 names; the transactions of further names are counted as omitted.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_partitions.h"
#include "ttstore/flow_digest.h"

namespace trelmon::tt::pg {

// A batch writing this day is late (leaves a row in late_writes) at nowSeconds.
bool isLateDay(int64_t day, int64_t nowSeconds);

class DaySummaries {
 public:
  DaySummaries(Connection& c, Partitions& partitions) : c_(c), partitions_(partitions) {}
  // The digests of every transaction (or of those whose flow name is the bytes given),
  // at most maxNames names; none when the summaries kept changing under the read
  // (late writes to closed days arriving all the while): then read every transaction.
  std::optional<FlowDigests> digests(const std::optional<std::string>& flowName, size_t maxNames);

 private:
  struct Day {
    std::string lateStamp;                    // of late_writes when worked out
    std::string badStamp;                     // of the bad frames with a session
    bool hasOpen = false;                     // counted transactions without their end
    std::map<std::string, FlowDigest> flows;  // the day's whole, ended transactions
    uint64_t omitted = 0;                     // of names past the bound
    std::vector<std::string> edges;           // FlowIDs folded at each read
  };
  std::map<int64_t, std::string> stamps(const std::vector<int64_t>& days);
  std::string badFrameStamp();
  bool fresh(const Day& day, const std::string& lateStamp, const std::string& badStamp) const;
  Day summarize(int64_t day);
  // Folds the shares of the days from liveFrom on and the edges of the summaries into table.
  void foldLive(int64_t liveFrom, const std::optional<std::string>& flowName, FlowDigestTable& table);

  Connection& c_;
  Partitions& partitions_;
  std::map<int64_t, Day> days_;
};

}  // namespace trelmon::tt::pg
