// One closed day's flow digests, folded from its transactions' shares, and the stamps
// that say when they went stale; shared by the readers that fold a day in memory and
// by the writer that stores a day's summary (pg_day_summaries.h has the rules).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/postgres/pg_connection.h"
#include "ttstore/flow_digest.h"

namespace trelmon::tt::pg {

// A batch writing this day is late (leaves a row in late_writes) at nowSeconds.
bool isLateDay(int64_t day, int64_t nowSeconds);
// The first day not yet closed at nowSeconds: the days before it are summarised.
int64_t firstLiveDay(int64_t nowSeconds);

struct DaySummary {
  std::string lateStamp;                    // of late_writes when worked out
  std::string badStamp;                     // of the bad frames with a session
  bool hasOpen = false;                     // counted transactions without their end
  std::map<std::string, FlowDigest> flows;  // the day's whole, ended transactions
  uint64_t omitted = 0;                     // of names past the bound
  std::vector<std::string> edges;           // FlowIDs folded at each read

  // Still good when late_writes and the bad frames have these stamps now.
  bool freshAt(const std::string& late, const std::string& bad) const {
    return lateStamp == late && (!hasOpen || badStamp == bad);
  }
};

// The stamp of late_writes for each of days (its rows for the day and both neighbours).
std::map<int64_t, std::string> lateStamps(Connection& c, const std::vector<int64_t>& days);
// The stamp of the bad frames that name a session: a new one may fail a transaction
// that has not ended.
std::string badFrameStamp(Connection& c);

// Reads the stamps, then folds every transaction of day from its shares of the day,
// inside the caller's transaction. A stamp read before the fold is never newer than
// what was folded, so a summary whose stamps still hold is right.
DaySummary foldDay(Connection& c, int64_t day);

std::string bigintArray(const std::vector<int64_t>& items);
std::string textArray(const std::vector<std::string>& items);

}  // namespace trelmon::tt::pg
