// One flow's chart buckets.
#include "query/flow_stats.h"

#include <algorithm>
#include <cmath>

namespace trelmon::tt {

FlowSeries::Bucket& FlowSeries::bucketAt(double ms) {
  // The index is floor((ms - from)/width), clamped to the first and last bucket. For example, with
  // from 0, width 60000 and 10 buckets, 125000 gives 2, -5 gives 0 and 1e9 gives 9. The buckets
  // must not be empty, because size()-1 would wrap.
  double at = std::floor((ms - from_) / width_);
  size_t i = at <= 0 ? 0 : std::min(static_cast<size_t>(at), buckets_.size() - 1);
  return buckets_[i];
}

void FlowSeries::add(const TransactionSummary& t) {
  // This guard keeps bucketAt from running on an empty vector.
  if (buckets_.empty()) return;
  Bucket& b = bucketAt(startMs(t));
  double d = durationMs(t);
  ++b.count;
  b.totalMs += d;
  b.maxMs = std::max(b.maxMs, d);
}

void FlowSeries::addMinute(int64_t minute, const FlowMinute& m) {
  if (buckets_.empty()) return;
  // The whole minute is counted in the bucket that holds the minute's first millisecond.
  Bucket& b = bucketAt(static_cast<double>(minute) * 60000.0);
  b.count += m.transactions;
  b.totalMs += m.totalMs;
  b.maxMs = std::max(b.maxMs, m.maxMs);
}

}  // namespace trelmon::tt
