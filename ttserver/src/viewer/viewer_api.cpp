// The viewer's JSON API: parameters checked one by one, then one query on the store.
#include "viewer/viewer_api.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cctype>
#include <map>

#include "query/flow_stats.h"
#include "ttstore/flow_digest.h"
#include "query/query_answer.h"
#include "query/stitching.h"
#include "query/time_text.h"

namespace trelmon::tt {

namespace {

constexpr size_t kMaxParamLength = 1024;
constexpr uint32_t kMaxPageSize = 200;

bool allDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// An identifier as typed: "0x" and an even number of hex digits are the bytes they
// spell (the form the viewer shows binary values in); anything else is the text itself.
std::string identifierBytes(const std::string& text) {
  if (text.size() < 4 || text.size() % 2 != 0 || text.compare(0, 2, "0x") != 0 ||
      text.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos)
    return text;
  std::string out;
  for (size_t i = 2; i < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// The query parameters of a request, each named at most once and each one known.
std::map<std::string, std::string> params(const QueryParams& given, std::initializer_list<const char*> known) {
  std::map<std::string, std::string> out;
  for (const auto& param : given) {
    const std::string& name = param.first;
    const std::string& value = param.second;
    bool ok = std::any_of(known.begin(), known.end(), [&](const char* k) { return name == k; });
    if (!ok) throw BadRequest{400, "unknown parameter '" + renderValue(name.substr(0, 64)) + "'"};
    if (value.size() > kMaxParamLength)
      throw BadRequest{400, "parameter '" + name + "' is longer than " + std::to_string(kMaxParamLength)};
    if (!out.emplace(name, value).second) throw BadRequest{400, "parameter '" + name + "' given twice"};
  }
  return out;
}

uint64_t number(const std::map<std::string, std::string>& p, const char* name, uint64_t fallback, uint64_t low,
                uint64_t high) {
  auto it = p.find(name);
  if (it == p.end()) return fallback;
  if (!allDigits(it->second) || it->second.size() > 9 || std::stoull(it->second) < low ||
      std::stoull(it->second) > high)
    throw BadRequest{400, std::string("parameter '") + name + "' must be a number from " + std::to_string(low) +
                              " to " + std::to_string(high)};
  return std::stoull(it->second);
}

std::string requiredFlowId(const std::map<std::string, std::string>& p) {
  auto it = p.find("flowId");
  if (it == p.end() || it->second.empty()) throw BadRequest{400, "parameter 'flowId' is required"};
  return identifierBytes(it->second);
}

TransactionQuery listQuery(const QueryParams& given) {
  auto p = params(given, {"flowId", "messageId", "zkmbid", "sfid", "flowName", "from", "to", "offset", "limit"});
  TransactionQuery q;
  // An empty field is no condition, as a form sends it.
  auto text = [&](const char* name, std::optional<std::string>& field, bool identifier) {
    auto it = p.find(name);
    if (it != p.end() && !it->second.empty()) field = identifier ? identifierBytes(it->second) : it->second;
  };
  text("flowId", q.flowId, true);
  text("messageId", q.messageId, true);
  text("zkmbid", q.zkmbid, true);
  text("sfid", q.sfid, true);
  text("flowName", q.flowName, false);
  // A name shown in hex (it is not text) is found by that hex, or by a whole number of
  // its bytes; the same characters as text still match a name that holds them.
  if (q.flowName && identifierBytes(*q.flowName) != *q.flowName) q.flowNameBytes = identifierBytes(*q.flowName);
  for (auto [name, field] : {std::pair{"from", &q.fromSeconds}, std::pair{"to", &q.toSeconds}}) {
    auto it = p.find(name);
    if (it == p.end() || it->second.empty()) continue;
    uint32_t t = 0;
    if (!parseTime(it->second, t))
      throw BadRequest{400, std::string("parameter '") + name +
                                "' must be seconds since 1970 or YYYY-MM-DDTHH:MM[:SS] (UTC)"};
    *field = t;
  }
  if (q.fromSeconds && q.toSeconds && *q.fromSeconds > *q.toSeconds)
    throw BadRequest{400, "parameter 'from' is later than 'to'"};
  q.offset = number(p, "offset", 0, 0, 999999999);
  q.limit = static_cast<uint32_t>(number(p, "limit", 50, 1, kMaxPageSize));
  return q;
}

}  // namespace

QueryParams parseQueryString(const std::string& text) {
  auto decode = [](const std::string& part) {
    std::string out;
    out.reserve(part.size());
    for (size_t i = 0; i < part.size(); ++i) {
      char c = part[i];
      if (c == '+') {
        out += ' ';
      } else if (c != '%') {
        out += c;
      } else if (i + 2 < part.size() && std::isxdigit(static_cast<unsigned char>(part[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(part[i + 2]))) {
        out += static_cast<char>(std::stoi(part.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        throw BadRequest{400, "malformed percent escape in the query"};
      }
    }
    return out;
  };
  QueryParams params;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string::npos) {
        params.emplace_back(decode(part), "");
      } else {
        params.emplace_back(decode(part.substr(0, eq)), decode(part.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return params;
}

nlohmann::json ViewerApi::list(const QueryParams& given) {
  TransactionQuery q = listQuery(given);
  std::lock_guard<std::mutex> lock(mutex_);
  TransactionPage page = store_->findTransactions(q);
  nlohmann::json items = nlohmann::json::array();
  for (const TransactionSummary& s : page.items) items.push_back(summaryJson(s));
  return {{"transactions", std::move(items)}, {"offset", q.offset},          {"limit", q.limit},
          {"more", page.more},               {"malformedFrames", store_->badFrameCount()}};
}

nlohmann::json ViewerApi::one(const QueryParams& given) {
  std::string flowId = requiredFlowId(params(given, {"flowId"}));
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Transaction> t = store_->transaction(flowId);
  if (!t) throw BadRequest{404, "no transaction with FlowID " + renderValue(flowId)};
  nlohmann::json events = nlohmann::json::array();
  for (const StoredEvent& e : t->events) events.push_back(eventJson(e));
  return {{"transaction", summaryJson(t->summary)}, {"events", std::move(events)}};
}

namespace {

// The viewer's store as stitching reads it: one flow, or one flow's links, at a time.
class StoreFlows : public StitchSource {
 public:
  explicit StoreFlows(StoreReader& store) : store_(store) {}
  std::optional<FlowSpan> span(const std::string& flowId) override {
    auto it = summaries_.find(flowId);
    if (it == summaries_.end()) {
      TransactionQuery q;
      q.flowId = flowId;
      q.limit = 1;
      TransactionPage page = store_.findTransactions(q);
      if (page.items.empty()) return std::nullopt;
      it = summaries_.emplace(flowId, std::move(page.items.front())).first;
    }
    return spanOf(it->second);
  }
  std::vector<Link> linksOf(const std::string& flowId) override {
    QueryFilter f;
    f.flowId = flowId;
    return store_.links(f);
  }
  const TransactionSummary& summary(const std::string& flowId) const { return summaries_.at(flowId); }

 private:
  StoreReader& store_;
  std::map<std::string, TransactionSummary> summaries_;  // every flow looked at
};

}  // namespace

// The stitched transaction of one flow: the flows joined to it through shared
// identifiers (a request, the flow that served it, the reply's flow, ...), in time order.
nlohmann::json ViewerApi::path(const QueryParams& given) {
  std::string start = requiredFlowId(params(given, {"flowId"}));
  std::lock_guard<std::mutex> lock(mutex_);
  StoreFlows flows(*store_);
  std::optional<StitchedTransaction> t = stitchFrom(flows, start, stitchRules_);
  if (!t) throw BadRequest{404, "no transaction with FlowID " + renderValue(start)};
  nlohmann::json jflows = nlohmann::json::array(), jlinks = nlohmann::json::array();
  for (const std::string& id : t->flowIds) jflows.push_back(summaryJson(flows.summary(id)));
  for (const Link& l : t->links)
    jlinks.push_back({{"kind", l.kind}, {"value", renderValue(l.value)}, {"from", renderValue(l.fromFlow)},
                      {"to", renderValue(l.toFlow)}});
  return {{"flowId", renderValue(start)}, {"flows", std::move(jflows)}, {"links", std::move(jlinks)},
          {"truncated", t->truncated}};
}

std::optional<uint64_t> ViewerApi::storeBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return store_->sizeBytes();
}

std::optional<StoreFigures> ViewerApi::storeFigures() {
  std::lock_guard<std::mutex> lock(mutex_);
  return store_->figures();
}

}  // namespace trelmon::tt

// ---- Flows: per flow name, and one flow over time ------------------------------------

namespace trelmon::tt {
namespace {

constexpr size_t kMaxFlowNames = 1000;  // flows the list keeps; the rest are counted
constexpr uint64_t kDefaultBuckets = 60, kMaxBuckets = 500;

constexpr size_t kMaxSpelledName = 256;  // longer names are keyed by a hash

std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// 64-bit FNV-1a: stable from run to run, so a flow's address can be kept.
uint64_t nameHash(const std::string& name) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// A flow's key in the API, so that every name (text, binary, none) can be asked for
// exactly: its bytes in hexadecimal, or for a name too long to travel in an address,
// "h" and the hexadecimal of its hash.
std::string flowKey(const std::string& name) {
  if (name.size() <= kMaxSpelledName) return hexOf(name);
  char hashed[20];
  std::snprintf(hashed, sizeof hashed, "h%016llx", static_cast<unsigned long long>(nameHash(name)));
  return hashed;
}

bool hexDigits(const std::string& s) { return s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos; }

// The width of a chart's buckets: the first of the widths a reader counts in (a second,
// 2, 5, 10, 15 or 30 seconds, a minute ... a day, then whole days) that covers rangeMs in
// at most buckets. Never under a second: a rate per second over a bucket of a
// millisecond would turn six transactions into "6000 per second".
double bucketWidthMs(double rangeMs, size_t buckets) {
  static constexpr double kWidths[] = {1e3,   2e3,   5e3,    10e3,   15e3,   30e3,    60e3,    120e3,   300e3,
                                       600e3, 900e3, 1800e3, 3600e3, 7200e3, 10800e3, 21600e3, 43200e3, 86400e3};
  const double wanted = rangeMs / static_cast<double>(buckets) * 1.000001;
  for (double width : kWidths)
    if (width >= wanted) return width;
  return std::ceil(wanted / 86400e3) * 86400e3;
}

}  // namespace

// The name a key stands for; a hashed key is looked up among the long names held.
std::string ViewerApi::nameOfKey(const std::string& key) {
  if (key.size() == 17 && key[0] == 'h' && hexDigits(key.substr(1))) {
    const uint64_t wanted = std::stoull(key.substr(1), nullptr, 16);
    for (const FlowDigest& f : store_->flowDigests(std::nullopt, SIZE_MAX).flows)
      if (f.name.size() > kMaxSpelledName && nameHash(f.name) == wanted) return f.name;
    throw BadRequest{404, "no transaction of a flow with key " + key};
  }
  if (key.size() % 2 != 0 || !hexDigits(key))
    throw BadRequest{400, "parameter 'key' must be hexadecimal digits, two per byte, or h and a name's hash"};
  std::string out;
  for (size_t i = 0; i < key.size(); i += 2) out += static_cast<char>(std::stoi(key.substr(i, 2), nullptr, 16));
  return out;
}

namespace {

nlohmann::json flowJson(const FlowDigest& f) {
  const DurationSketch& d = f.durations;
  return {{"name", renderValue(f.name)}, {"key", flowKey(f.name)},   {"transactions", f.transactions},
          {"open", f.open},              {"errors", f.failed},      {"p50Ms", d.quantile(0.50)},
          {"p95Ms", d.quantile(0.95)},   {"p99Ms", d.quantile(0.99)}, {"maxMs", d.max()},
          {"firstStartMs", f.firstStartMs}, {"lastStartMs", f.lastStartMs}};
}

constexpr double kMinuteMs = 60000;

}  // namespace

nlohmann::json ViewerApi::flows(const QueryParams& given) {
  params(given, {});
  FlowDigests digests;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    digests = store_->flowDigests(std::nullopt, kMaxFlowNames);
  }
  nlohmann::json out = nlohmann::json::array();
  for (const FlowDigest& f : digests.flows) out.push_back(flowJson(f));
  return {{"flows", std::move(out)}, {"omittedTransactions", digests.omittedTransactions}};
}

// The flow's digest gives its figures, its slowest and its time range. Buckets of a
// minute or more come from its minutes, counted from the minute of its first start;
// shorter ones (a flow seen for less than half an hour) from its transactions, counted
// from its first start.
nlohmann::json ViewerApi::flow(const QueryParams& given) {
  auto p = params(given, {"key", "buckets"});
  auto key = p.find("key");
  if (key == p.end()) throw BadRequest{400, "parameter 'key' is required"};
  const size_t buckets = static_cast<size_t>(number(p, "buckets", kDefaultBuckets, 1, kMaxBuckets));
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string name = nameOfKey(key->second);
  FlowDigests digests = store_->flowDigests(name, 1);
  if (digests.flows.empty()) throw BadRequest{404, "no transaction of flow " + renderValue(name)};
  const FlowDigest& f = digests.flows.front();
  // Buckets of a width a reader counts in (a short range gets fewer); the last start
  // falls inside the last one.
  double from = std::floor(f.firstStartMs / kMinuteMs) * kMinuteMs;
  double width = bucketWidthMs(f.lastStartMs - from, buckets);
  const bool byMinute = width >= kMinuteMs;
  if (!byMinute) {
    from = f.firstStartMs;
    width = bucketWidthMs(f.lastStartMs - from, buckets);
  }
  const size_t used = std::min(buckets, static_cast<size_t>(std::floor((f.lastStartMs - from) / width)) + 1);
  FlowSeries series(from, width, used);
  if (byMinute) {
    for (const auto& [minute, figures] : f.minutes) series.addMinute(minute, figures);
  } else {
    store_->eachTransaction(name, [&](const TransactionSummary& t) { series.add(t); });
  }
  nlohmann::json jbuckets = nlohmann::json::array();
  for (const FlowSeries::Bucket& b : series.buckets())
    jbuckets.push_back({{"count", b.count},
                        {"meanMs", b.count > 0 ? b.totalMs / static_cast<double>(b.count) : 0.0},
                        {"maxMs", b.maxMs}});
  nlohmann::json jslowest = nlohmann::json::array();
  for (const TransactionSummary& t : f.slowest) jslowest.push_back(summaryJson(t));
  return {{"flow", flowJson(f)},
          {"series", {{"fromMs", series.fromMs()}, {"bucketMs", series.bucketMs()}, {"buckets", std::move(jbuckets)}}},
          {"slowest", std::move(jslowest)}};
}

}  // namespace trelmon::tt
