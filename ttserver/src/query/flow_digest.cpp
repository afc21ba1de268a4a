// Flow digests: what the flows page shows of a set of transactions, kept so that two
// sets add up.
#include "ttstore/flow_digest.h"

#include <algorithm>
#include <cmath>

namespace trelmon::tt {
namespace {

// One second is 2^32 units of the 32-bit fraction.
constexpr double kFractionsPerSecond = 4294967296.0;
constexpr double kSmallestMs = 0.001;  // shorter durations count in the zero bucket
// Ratio between consecutive bucket bounds. Bucket i holds durations in (gamma^(i-1), gamma^i], and
// its reported value 2*gamma^i/(gamma+1) is off by at most (gamma-1)/(gamma+1), which equals
// kRelativeError, from any value in it.
const double kGamma = (1 + DurationSketch::kRelativeError) / (1 - DurationSketch::kRelativeError);
const double kLogGamma = std::log(kGamma);

// Keeps the kSlowestKept slowest of list, slowest first.
void trimSlowest(std::vector<TransactionSummary>& list) {
  // Sorts slowest first, then cuts the list to kSlowestKept.
  std::sort(list.begin(), list.end(), slowerThan);
  if (list.size() > FlowDigest::kSlowestKept) list.resize(FlowDigest::kSlowestKept);
}

}  // namespace

// For example, 10 seconds with a fraction of 2^31 gives 10500 ms.
double startMs(const TransactionSummary& t) {
  return t.firstSeconds * 1000.0 + t.firstFraction * 1000.0 / kFractionsPerSecond;
}

double durationMs(const TransactionSummary& t) {
  // From the difference in whole units, so a long epoch loses no precision.
  int64_t seconds = static_cast<int64_t>(t.lastSeconds) - t.firstSeconds;
  // The fraction difference may be negative and is kept signed. For example, first 4 s + 2^31 and
  // last 5 s + 0 give 1000 - 500 = 500 ms. A last time before the first gives 0.
  int64_t fraction = static_cast<int64_t>(t.lastFraction) - t.firstFraction;
  return std::max(0.0, seconds * 1000.0 + fraction * 1000.0 / kFractionsPerSecond);
}

// Longer first, then earlier start, then flowId, which gives a deterministic order.
bool slowerThan(const TransactionSummary& a, const TransactionSummary& b) {
  double da = durationMs(a), db = durationMs(b);
  if (da != db) return da > db;
  double sa = startMs(a), sb = startMs(b);
  if (sa != sb) return sa < sb;
  return a.flowId < b.flowId;  // one order whichever block a digest came from
}

// Durations under 0.001 ms go to kZeroBucket. Durations from 0.001 ms to 1 ms get negative bucket
// numbers.
int32_t DurationSketch::bucketOf(double ms) {
  if (ms < kSmallestMs) return kZeroBucket;
  return static_cast<int32_t>(std::ceil(std::log(ms) / kLogGamma));
}

void DurationSketch::add(double ms) {
  if (count_ == 0 || ms < min_) min_ = ms;
  if (count_ == 0 || ms > max_) max_ = ms;
  ++count_;
  ++buckets_[bucketOf(ms)];
}

// The count is recomputed as the sum of the bucket counts. The minimum and maximum are taken as
// given.
DurationSketch DurationSketch::fromParts(std::map<int32_t, uint64_t> buckets, double minMs, double maxMs) {
  DurationSketch d;
  d.buckets_ = std::move(buckets);
  for (const auto& entry : d.buckets_) d.count_ += entry.second;
  d.min_ = minMs;
  d.max_ = maxMs;
  return d;
}

// Merging an empty sketch changes nothing. An empty receiver takes the other's minimum and maximum
// instead of comparing against its own zeros.
void DurationSketch::merge(const DurationSketch& other) {
  if (other.count_ == 0) return;
  min_ = count_ == 0 ? other.min_ : std::min(min_, other.min_);
  max_ = count_ == 0 ? other.max_ : std::max(max_, other.max_);
  count_ += other.count_;
  for (const auto& [bucket, n] : other.buckets_) buckets_[bucket] += n;
}

// Returns false without changing anything when the value's bucket is absent. It also returns false
// when the value sits at or beyond the minimum or maximum while others remain, because the new
// extreme could not be recovered from the buckets. Removing the last value resets both extremes to
// 0.
bool DurationSketch::remove(double ms) {
  auto bucket = buckets_.find(bucketOf(ms));
  if (bucket == buckets_.end()) return false;
  if (count_ > 1 && (ms <= min_ || ms >= max_)) return false;
  if (--bucket->second == 0) buckets_.erase(bucket);
  if (--count_ == 0) min_ = max_ = 0;
  return true;
}

// rank is ceil(q*count), at least 1, and the map is walked in ascending bucket order until the
// running count reaches it. For example, with 10 values and q = 0.9, the rank is 9. The estimate
// is clamped to [min, max], so q = 0 and q = 1 give the exact extremes.
double DurationSketch::quantile(double q) const {
  if (count_ == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_))));
  uint64_t seen = 0;
  for (const auto& [bucket, n] : buckets_) {
    seen += n;
    if (seen < rank) continue;
    if (bucket == kZeroBucket) return min_;
    double middle = 2 * std::pow(kGamma, bucket) / (kGamma + 1);
    return std::clamp(middle, min_, max_);  // exact at the ends
  }
  return max_;
}

// Minutes are keyed by floor(start/60000), that is, minutes since 1970. A transaction joins
// slowest only while the list has room or when it is slower than the current last entry, and the
// list is then re-sorted and trimmed.
void FlowDigest::add(const TransactionSummary& t) {
  const double start = startMs(t), took = durationMs(t);
  firstStartMs = transactions == 0 ? start : std::min(firstStartMs, start);
  lastStartMs = transactions == 0 ? start : std::max(lastStartMs, start);
  ++transactions;
  open += t.ended ? 0 : 1;
  failed += t.errors > 0 ? 1 : 0;
  durations.add(took);
  FlowMinute& m = minutes[static_cast<int64_t>(std::floor(start / 60000.0))];
  ++m.transactions;
  m.totalMs += took;
  m.maxMs = std::max(m.maxMs, took);
  if (slowest.size() < kSlowestKept || slowerThan(t, slowest.back())) {
    slowest.push_back(t);
    trimSlowest(slowest);
  }
}

// Minutes are merged by key, adding counts and totals and keeping the larger maximum. The two
// slowest lists are concatenated and trimmed; the union's slowest are among each side's kept
// slowest, so none is lost.
void FlowDigest::merge(const FlowDigest& other) {
  if (other.transactions == 0) return;
  firstStartMs = transactions == 0 ? other.firstStartMs : std::min(firstStartMs, other.firstStartMs);
  lastStartMs = transactions == 0 ? other.lastStartMs : std::max(lastStartMs, other.lastStartMs);
  transactions += other.transactions;
  open += other.open;
  failed += other.failed;
  durations.merge(other.durations);
  for (const auto& [minute, m] : other.minutes) {
    FlowMinute& into = minutes[minute];
    into.transactions += m.transactions;
    into.totalMs += m.totalMs;
    into.maxMs = std::max(into.maxMs, m.maxMs);
  }
  slowest.insert(slowest.end(), other.slowest.begin(), other.slowest.end());
  trimSlowest(slowest);
}

// Either every figure is updated or nothing is: each check that could fail runs before the first
// change. The removal is refused when it would remove a start extreme, possibly a minute's
// maximum, or a kept slow transaction once more than kSlowestKept exist. In those cases the figure
// left behind could not be recomputed.
bool FlowDigest::remove(const TransactionSummary& t) {
  if (transactions == 0) return false;
  const double start = startMs(t), took = durationMs(t);
  if (transactions > 1 && (start <= firstStartMs || start >= lastStartMs)) return false;
  auto minute = minutes.find(static_cast<int64_t>(std::floor(start / 60000.0)));
  if (minute == minutes.end() || (minute->second.transactions > 1 && took >= minute->second.maxMs)) return false;
  auto kept = std::find_if(slowest.begin(), slowest.end(),
                           [&](const TransactionSummary& s) { return s.flowId == t.flowId; });
  // All of them are kept while fewer than kSlowestKept are: one more cannot come back.
  if (kept != slowest.end() && transactions > kSlowestKept) return false;
  if (!durations.remove(took)) return false;
  if (kept != slowest.end()) slowest.erase(kept);
  // The minute's maxMs needs no update here, because the check above ensured took is below it
  // whenever others remain.
  if (--minute->second.transactions == 0)
    minutes.erase(minute);
  else
    minute->second.totalMs -= took;
  --transactions;
  open -= t.ended ? 0 : 1;
  failed -= t.errors > 0 ? 1 : 0;
  if (transactions == 0) firstStartMs = lastStartMs = 0;
  return true;
}

// An existing name is always returned. Once maxNames_ names are held, a new name is refused and
// its transactions are added to omitted_. For example, with two names held, a third name's digest
// of 7 transactions adds 7. Pointers into the std::map stay valid when later names are inserted.
FlowDigest* FlowDigestTable::slot(const std::string& name, uint64_t transactions) {
  auto it = flows_.find(name);
  if (it != flows_.end()) return &it->second;
  if (flows_.size() >= maxNames_) {
    omitted_ += transactions;
    return nullptr;
  }
  FlowDigest& d = flows_[name];
  d.name = name;
  return &d;
}

void FlowDigestTable::add(const TransactionSummary& t) {
  if (FlowDigest* d = slot(t.flowName, 1)) d->add(t);
}

void FlowDigestTable::add(const FlowDigest& digest) {
  if (FlowDigest* d = slot(digest.name, digest.transactions)) d->merge(digest);
}

// Hands the digests out in name order and empties the table, so it can be filled again.
FlowDigests FlowDigestTable::finish() {
  FlowDigests out;
  for (auto& entry : flows_) out.flows.push_back(std::move(entry.second));
  out.omittedTransactions = omitted_;
  flows_.clear();
  omitted_ = 0;
  return out;
}

// The general answer: every transaction (of the name) read once.
FlowDigests StoreReader::flowDigests(const std::optional<std::string>& flowName, size_t maxNames) {
  // The table is capped at maxNames distinct flow names.
  FlowDigestTable table(maxNames);
  eachTransaction(flowName, [&](const TransactionSummary& t) { table.add(t); });
  return table.finish();
}

}  // namespace trelmon::tt
