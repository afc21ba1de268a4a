// One flow over time for its chart: transactions by start time in equal buckets,
// filled from the transactions themselves or from a digest's minutes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ttstore/flow_digest.h"

namespace trelmon::tt {

// Transactions by start time in equal buckets from fromMs on.
class FlowSeries {
 public:
  struct Bucket {
    uint64_t count = 0;
    double totalMs = 0, maxMs = 0;  // of the durations of the transactions started in it
  };
  // buckets of bucketMs each; a start outside the range counts in the nearest one.
  FlowSeries(double fromMs, double bucketMs, size_t buckets) : from_(fromMs), width_(bucketMs), buckets_(buckets) {}
  void add(const TransactionSummary& t);
  // The transactions started in one minute (minutes since 1970), counted where the
  // minute starts: exact when fromMs and bucketMs are whole minutes.
  void addMinute(int64_t minute, const FlowMinute& m);
  const std::vector<Bucket>& buckets() const { return buckets_; }
  double fromMs() const { return from_; }
  double bucketMs() const { return width_; }

 private:
  Bucket& bucketAt(double ms);
  double from_, width_;
  std::vector<Bucket> buckets_;
};

}  // namespace trelmon::tt
