// Encoding and decoding of a day's stored summary.
#include "store/postgres/pg_summary_codec.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace trelmon::tt::pg {
namespace {

// Appends fixed-width integers big-endian, doubles as their raw 64-bit pattern, and strings as a
// u32 length followed by their bytes; every field order here must match what Reader takes back, in
// the same sequence.
class Writer {
 public:
  void u8(uint8_t v) { out_ += static_cast<char>(v); }
  void u32(uint32_t v) { unsigned_(v, 4); }
  void u64(uint64_t v) { unsigned_(v, 8); }
  void real(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
  }
  void bytes(const std::string& v) {
    u32(static_cast<uint32_t>(v.size()));
    out_ += v;
  }
  std::string take() { return std::move(out_); }

 private:
  // Most significant byte first: u32(258) appends 00 00 01 02.
  void unsigned_(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::string out_;
};

// Every read checks what is left, so a damaged value ends in an error, never past its end.
class Reader {
 public:
  // Holds a reference to in, so the encoded string must outlive the Reader.
  explicit Reader(const std::string& in) : in_(in) {}
  uint8_t u8() { return static_cast<uint8_t>(take(1)[0]); }
  uint32_t u32() { return static_cast<uint32_t>(unsigned_(4)); }
  uint64_t u64() { return unsigned_(8); }
  double real() {
    const uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::string bytes() {
    const uint32_t n = u32();
    return std::string(take(n), n);
  }
  // A count of items each at least minBytes long, refused when they cannot all be there.
  uint32_t count(size_t minBytes) {
    const uint32_t n = u32();
    // Dividing what is left, rather than multiplying n, keeps the test from overflowing: with 20
    // bytes left and minBytes 12, a count above 1 fails before any item is read or allocated.
    if (n > (in_.size() - at_) / std::max<size_t>(minBytes, 1)) fail();
    return n;
  }
  bool done() const { return at_ == in_.size(); }

 private:
  [[noreturn]] static void fail() { throw std::runtime_error("a stored day summary ends early or is damaged"); }
  const char* take(size_t n) {
    // at_ never passes in_.size(), so the subtraction cannot wrap, and a length prefix larger than
    // the rest throws instead of reading past the end.
    if (n > in_.size() - at_) fail();
    const char* p = in_.data() + at_;
    at_ += n;
    return p;
  }
  uint64_t unsigned_(int width) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(take(static_cast<size_t>(width)));
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
  }
  const std::string& in_;
  size_t at_ = 0;
};

// Each string costs at least its 4-byte length prefix, which is where the 6 * 4 in
// kTransactionBytes comes from; the whole minimum is 57 bytes.
void writeTransaction(Writer& w, const TransactionSummary& t) {
  for (const std::string* s : {&t.flowId, &t.flowName, &t.executionGroup, &t.server, &t.component, &t.queueManager})
    w.bytes(*s);
  for (uint32_t v : {t.firstSeconds, t.firstFraction, t.lastSeconds, t.lastFraction}) w.u32(v);
  w.u64(t.eventCount);
  w.u8(t.ended ? 1 : 0);
  w.u64(t.errors);
}

TransactionSummary readTransaction(Reader& r) {
  TransactionSummary t;
  for (std::string* s : {&t.flowId, &t.flowName, &t.executionGroup, &t.server, &t.component, &t.queueManager})
    *s = r.bytes();
  for (uint32_t* v : {&t.firstSeconds, &t.firstFraction, &t.lastSeconds, &t.lastFraction}) *v = r.u32();
  t.eventCount = r.u64();
  t.ended = r.u8() != 0;
  t.errors = r.u64();
  return t;
}

// The smallest encoded bucket, minute, transaction, name and edge.
constexpr size_t kBucketBytes = 12, kMinuteBytes = 32, kTransactionBytes = 6 * 4 + 4 * 4 + 8 + 1 + 8;
// A flow is at least its name prefix (4), three u64 counts (24), four reals (32) and the three u32
// counts of buckets, minutes and slowest (12), so 72 bytes.
constexpr size_t kFlowBytes = 4 + 3 * 8 + 4 * 8 + 3 * 4, kEdgeBytes = 4;

void writeFlow(Writer& w, const FlowDigest& f) {
  w.bytes(f.name);
  w.u64(f.transactions);
  w.u64(f.open);
  w.u64(f.failed);
  // Min and max go before the buckets because readFlow needs all three to rebuild the sketch with
  // DurationSketch::fromParts.
  for (double v : {f.firstStartMs, f.lastStartMs, f.durations.min(), f.durations.max()}) w.real(v);
  w.u32(static_cast<uint32_t>(f.durations.buckets().size()));
  for (const auto& [bucket, n] : f.durations.buckets()) {
    w.u32(static_cast<uint32_t>(bucket));
    w.u64(n);
  }
  w.u32(static_cast<uint32_t>(f.minutes.size()));
  for (const auto& [minute, m] : f.minutes) {
    w.u64(static_cast<uint64_t>(minute));
    w.u64(m.transactions);
    w.real(m.totalMs);
    w.real(m.maxMs);
  }
  w.u32(static_cast<uint32_t>(f.slowest.size()));
  for (const TransactionSummary& t : f.slowest) writeTransaction(w, t);
}

FlowDigest readFlow(Reader& r) {
  FlowDigest f;
  f.name = r.bytes();
  f.transactions = r.u64();
  f.open = r.u64();
  f.failed = r.u64();
  f.firstStartMs = r.real();
  f.lastStartMs = r.real();
  const double minMs = r.real(), maxMs = r.real();
  std::map<int32_t, uint64_t> buckets;
  // A bucket that appears twice keeps the count read last.
  for (uint32_t i = r.count(kBucketBytes); i > 0; --i) {
    const int32_t bucket = static_cast<int32_t>(r.u32());
    buckets[bucket] = r.u64();
  }
  f.durations = DurationSketch::fromParts(std::move(buckets), minMs, maxMs);
  for (uint32_t i = r.count(kMinuteBytes); i > 0; --i) {
    // A minute that appears twice has every field overwritten by the later entry.
    FlowMinute& m = f.minutes[static_cast<int64_t>(r.u64())];
    m.transactions = r.u64();
    m.totalMs = r.real();
    m.maxMs = r.real();
  }
  for (uint32_t i = r.count(kTransactionBytes); i > 0; --i) f.slowest.push_back(readTransaction(r));
  // Rejects a digest whose transaction count disagrees with the number of durations in its sketch,
  // even though every byte decoded.
  if (f.transactions != f.durations.count()) throw std::runtime_error("a stored day summary does not add up");
  return f;
}

}  // namespace

std::string encodeDaySummary(const DaySummary& day) {
  Writer w;
  w.u8(kSummaryForm);
  w.u64(day.omitted);
  w.u32(static_cast<uint32_t>(day.flows.size()));
  for (const auto& entry : day.flows) writeFlow(w, entry.second);
  w.u32(static_cast<uint32_t>(day.edges.size()));
  for (const std::string& id : day.edges) w.bytes(id);
  return w.take();
}

void decodeDaySummary(const std::string& encoded, DaySummary& day) {
  Reader r(encoded);
  // The form byte comes first so that a row written in another layout is refused before any of its
  // other fields are read.
  if (r.u8() != kSummaryForm) throw std::runtime_error("a stored day summary of an unknown form");
  day.omitted = r.u64();
  // Only flows, edges and omitted are replaced; the stamps the caller already set stay as they
  // are. When decoding throws partway, day is left half filled, and loadDaySummaries then skips
  // that row.
  day.flows.clear();
  for (uint32_t i = r.count(kFlowBytes); i > 0; --i) {
    FlowDigest f = readFlow(r);
    std::string name = f.name;
    // Flows are keyed by their own name, so a second flow with the same name replaces the first.
    day.flows[std::move(name)] = std::move(f);
  }
  day.edges.clear();
  for (uint32_t i = r.count(kEdgeBytes); i > 0; --i) day.edges.push_back(r.bytes());
  // Trailing bytes are refused as well, so a value that decodes must have been consumed exactly.
  if (!r.done()) throw std::runtime_error("a stored day summary with bytes past its end");
}

}  // namespace trelmon::tt::pg
