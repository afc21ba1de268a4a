// The flows page's figures from transaction summaries.
#include "query/flow_stats.h"

#include <algorithm>
#include <cmath>

namespace trelmon::tt {
namespace {

constexpr double kFractionsPerSecond = 4294967296.0;
constexpr double kSmallestMs = 0.001;  // shorter durations count as 0
// Bucket i holds durations in (kGamma^(i-1), kGamma^i]; its middle is within
// kRelativeError of both ends.
const double kGamma = (1 + DurationSketch::kRelativeError) / (1 - DurationSketch::kRelativeError);
const double kLogGamma = std::log(kGamma);

// Whether a goes before b among the slowest: longer, or as long and started earlier.
bool slower(const TransactionSummary& a, const TransactionSummary& b) {
  double da = durationMs(a), db = durationMs(b);
  if (da != db) return da > db;
  return startMs(a) < startMs(b);
}

}  // namespace

double startMs(const TransactionSummary& t) {
  return t.firstSeconds * 1000.0 + t.firstFraction * 1000.0 / kFractionsPerSecond;
}

double durationMs(const TransactionSummary& t) {
  // From the difference in whole units, so a long epoch loses no precision.
  int64_t seconds = static_cast<int64_t>(t.lastSeconds) - t.firstSeconds;
  int64_t fraction = static_cast<int64_t>(t.lastFraction) - t.firstFraction;
  return std::max(0.0, seconds * 1000.0 + fraction * 1000.0 / kFractionsPerSecond);
}

void DurationSketch::add(double ms) {
  if (count_ == 0 || ms < min_) min_ = ms;
  if (count_ == 0 || ms > max_) max_ = ms;
  ++count_;
  if (ms < kSmallestMs) {
    ++zeros_;
    return;
  }
  ++buckets_[static_cast<int>(std::ceil(std::log(ms) / kLogGamma))];
}

double DurationSketch::quantile(double q) const {
  if (count_ == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_))));
  if (rank <= zeros_) return min_;
  uint64_t seen = zeros_;
  for (const auto& [index, n] : buckets_) {
    seen += n;
    if (seen < rank) continue;
    double middle = 2 * std::pow(kGamma, index) / (kGamma + 1);
    return std::clamp(middle, min_, max_);  // exact at the ends
  }
  return max_;
}

void FlowTable::add(const TransactionSummary& t) {
  auto it = flows_.find(t.flowName);
  if (it == flows_.end()) {
    if (flows_.size() >= maxNames_) {
      ++omitted_;
      return;
    }
    it = flows_.emplace(t.flowName, FlowSummary{}).first;
    it->second.name = t.flowName;
    it->second.firstStartMs = it->second.lastStartMs = startMs(t);
  }
  FlowSummary& f = it->second;
  f.durations.add(durationMs(t));
  f.open += t.ended ? 0 : 1;
  f.failed += t.errors > 0 ? 1 : 0;
  f.firstStartMs = std::min(f.firstStartMs, startMs(t));
  f.lastStartMs = std::max(f.lastStartMs, startMs(t));
}

void FlowSeries::add(const TransactionSummary& t) {
  if (buckets_.empty()) return;
  double at = std::floor((startMs(t) - from_) / width_);
  size_t i = at <= 0 ? 0 : std::min(static_cast<size_t>(at), buckets_.size() - 1);
  Bucket& b = buckets_[i];
  double d = durationMs(t);
  ++b.count;
  b.totalMs += d;
  b.maxMs = std::max(b.maxMs, d);
}

void SlowestTransactions::add(const TransactionSummary& t) {
  if (n_ == 0) return;
  if (heap_.size() < n_) {
    heap_.push_back(t);
    std::push_heap(heap_.begin(), heap_.end(), slower);
    return;
  }
  if (!slower(t, heap_.front())) return;
  std::pop_heap(heap_.begin(), heap_.end(), slower);
  heap_.back() = t;
  std::push_heap(heap_.begin(), heap_.end(), slower);
}

std::vector<TransactionSummary> SlowestTransactions::longestFirst() const {
  std::vector<TransactionSummary> out = heap_;
  std::sort(out.begin(), out.end(), slower);
  return out;
}

}  // namespace trelmon::tt
