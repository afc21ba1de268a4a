// A flow name's figures over a set of transactions, in a form that adds up: two
// digests of disjoint sets merge into the digest of their union. Each block of the
// embedded store keeps one per flow name, so the flows page and its charts need not
// read every transaction.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ttstore/store.h"

namespace trelmon::tt {

// A transaction's start (its first event) in milliseconds since 1970, and its
// duration from first to last event.
double startMs(const TransactionSummary& t);
double durationMs(const TransactionSummary& t);

// Durations in logarithmic buckets: bucket i holds (g^(i-1), g^i] milliseconds with
// g = (1 + kRelativeError) / (1 - kRelativeError), so a bucket's middle is within
// kRelativeError of both its ends; durations under a microsecond count in
// kZeroBucket. A quantile comes out within kRelativeError of the duration of that
// rank, in memory bounded by the range of durations (a few thousand buckets from a
// microsecond to years), not by their number.
class DurationSketch {
 public:
  static constexpr double kRelativeError = 0.005;
  static constexpr int32_t kZeroBucket = INT32_MIN;
  static int32_t bucketOf(double ms);

  void add(double ms);
  // A sketch from its parts as buckets() and min() and max() gave them.
  static DurationSketch fromParts(std::map<int32_t, uint64_t> buckets, double minMs, double maxMs);
  void merge(const DurationSketch& other);
  // Takes back one duration added before, neither the shortest nor the longest (their
  // successors are not kept), or the last one; false, unchanged, otherwise.
  bool remove(double ms);
  uint64_t count() const { return count_; }
  double min() const { return min_; }
  double max() const { return max_; }
  const std::map<int32_t, uint64_t>& buckets() const { return buckets_; }
  // The duration of rank ceil(q * count) (q from 0 to 1) in ascending order; 0 when
  // nothing was added.
  double quantile(double q) const;

 private:
  std::map<int32_t, uint64_t> buckets_;  // bucket to count, kZeroBucket included
  uint64_t count_ = 0;
  double min_ = 0, max_ = 0;
};

// Transactions started within one minute.
struct FlowMinute {
  uint64_t transactions = 0;
  double totalMs = 0, maxMs = 0;  // of their durations
};

// Whether a goes before b among the slowest: longer, or as long and started earlier.
bool slowerThan(const TransactionSummary& a, const TransactionSummary& b);

struct FlowDigest {
  static constexpr size_t kSlowestKept = 20;

  std::string name;        // the stored bytes
  uint64_t transactions = 0;
  uint64_t open = 0;       // without their end event yet
  uint64_t failed = 0;     // with malformed frames from their sender while they arrived
  double firstStartMs = 0, lastStartMs = 0;
  DurationSketch durations;
  std::map<int64_t, FlowMinute> minutes;    // by the minute they started (minutes since 1970)
  std::vector<TransactionSummary> slowest;  // the longest, longest first, at most kSlowestKept

  void add(const TransactionSummary& t);
  void merge(const FlowDigest& other);
  // Takes back a transaction added before. False, with the digest unchanged, when what
  // is kept cannot tell the figures without it (it was the first or last start, the
  // shortest or longest, its minute's longest, or among the slowest kept while more
  // were left out): then only a count from the transactions themselves can.
  bool remove(const TransactionSummary& t);
};

// Digests by flow name. Names past a bound are not kept: their transactions are only
// counted, so that a sender inventing names cannot exhaust memory.
struct FlowDigests {
  std::vector<FlowDigest> flows;  // by name
  uint64_t omittedTransactions = 0;
};

// Merges digests into a table of at most maxNames names.
class FlowDigestTable {
 public:
  explicit FlowDigestTable(size_t maxNames) : maxNames_(maxNames) {}
  void add(const TransactionSummary& t);
  void add(const FlowDigest& d);
  FlowDigests finish();

 private:
  FlowDigest* slot(const std::string& name, uint64_t transactions);
  size_t maxNames_;
  std::map<std::string, FlowDigest> flows_;
  uint64_t omitted_ = 0;
};

}  // namespace trelmon::tt
