// What the flows page shows, gathered from transaction summaries read in any order in
// memory that does not grow with the store: per flow name the count, the percentiles
// of duration (first to last event) and the errors; one flow's transactions over time;
// its slowest transactions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ttstore/store.h"

namespace trelmon::tt {

// A transaction's start (its first event) in milliseconds since 1970, and its
// duration from first to last event.
double startMs(const TransactionSummary& t);
double durationMs(const TransactionSummary& t);

// Durations in logarithmic buckets: a quantile comes out within kRelativeError of the
// duration of that rank, in memory bounded by the range of durations (a few thousand
// buckets from a microsecond to years), not by their number.
class DurationSketch {
 public:
  static constexpr double kRelativeError = 0.005;

  void add(double ms);
  uint64_t count() const { return count_; }
  double max() const { return max_; }
  // The duration of rank ceil(q * count) (q from 0 to 1) in ascending order; 0 when
  // nothing was added.
  double quantile(double q) const;

 private:
  std::map<int, uint64_t> buckets_;  // bucket index to count; durations under a microsecond in zeros_
  uint64_t zeros_ = 0, count_ = 0;
  double min_ = 0, max_ = 0;
};

// One flow name's transactions.
struct FlowSummary {
  std::string name;        // the stored bytes
  uint64_t open = 0;       // without their end event yet
  uint64_t failed = 0;     // with malformed frames from their sender while they arrived
  double firstStartMs = 0, lastStartMs = 0;
  DurationSketch durations;
};

// Flow summaries by name. Names past maxNames are not kept: their transactions are
// only counted (omitted()), so that a sender inventing names cannot exhaust memory.
class FlowTable {
 public:
  explicit FlowTable(size_t maxNames) : maxNames_(maxNames) {}
  void add(const TransactionSummary& t);
  const std::map<std::string, FlowSummary>& flows() const { return flows_; }
  uint64_t omitted() const { return omitted_; }

 private:
  size_t maxNames_;
  std::map<std::string, FlowSummary> flows_;
  uint64_t omitted_ = 0;
};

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
  const std::vector<Bucket>& buckets() const { return buckets_; }
  double fromMs() const { return from_; }
  double bucketMs() const { return width_; }

 private:
  double from_, width_;
  std::vector<Bucket> buckets_;
};

// The n longest transactions seen, longest first (a tie goes to the earlier start).
class SlowestTransactions {
 public:
  explicit SlowestTransactions(size_t n) : n_(n) {}
  void add(const TransactionSummary& t);
  std::vector<TransactionSummary> longestFirst() const;

 private:
  size_t n_;
  std::vector<TransactionSummary> heap_;  // a min-heap on duration: its front goes first
};

}  // namespace trelmon::tt
