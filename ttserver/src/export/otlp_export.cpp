// The OTLP export: which flows form each trace, and where the encoded traces go.
// Memory: the flow ids and links of the store (not their events) are held to find
// the stitched transactions; then one transaction's events at a time.
#include "export/otlp_export.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <stdexcept>
#include <tuple>

#include "export/otlp_encode.h"

namespace trelmon::tt {

namespace {

// Disjoint sets of flow indexes (the links join them).
class FlowSets {
 public:
  explicit FlowSets(size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), size_t{0}); }
  size_t find(size_t i) {
    while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
    return i;
  }
  void join(size_t a, size_t b) {
    a = find(a);
    b = find(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }

 private:
  std::vector<size_t> parent_;
};

bool inRange(const TransactionSummary& s, const OtlpExportOptions& o) {
  if (o.flowId && s.flowId != *o.flowId) return false;
  if (o.since && s.lastSeconds < *o.since) return false;
  if (o.until && s.firstSeconds > *o.until) return false;
  return true;
}

// Where the encoded traces go.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void write(const OtlpResourceSpans& spans) = 0;
  virtual void finish() = 0;
};

// A file (or standard output). A named file is written beside its place and renamed
// at the end, so that a failed export leaves no partial file behind.
class FileSink : public TraceSink {
 public:
  FileSink(const std::string& path, bool json) : path_(path), json_(json) {
    if (path.empty()) {
      file_ = stdout;
    } else {
      temp_ = path + ".partial";
      file_ = std::fopen(temp_.c_str(), "wb");
      if (file_ == nullptr) throw std::runtime_error("cannot write " + temp_ + ": " + std::strerror(errno));
    }
    if (json_) put("{\"resourceSpans\":[");
  }
  ~FileSink() override {
    if (file_ != nullptr && file_ != stdout) {
      std::fclose(file_);
      std::remove(temp_.c_str());
    }
  }
  void write(const OtlpResourceSpans& spans) override {
    if (json_) {
      put((first_ ? "\n" : ",\n") + jsonEntry(spans).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
      std::string bytes;
      appendProtobufEntry(spans, bytes);
      put(bytes);
    }
    first_ = false;
  }
  void finish() override {
    if (json_) put("\n]}\n");
    if (std::fflush(file_) != 0) fail();
    if (file_ == stdout) return;
    FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) {
      std::remove(temp_.c_str());
      throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
    }
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
      std::remove(temp_.c_str());
      throw std::runtime_error("cannot rename " + temp_ + " to " + path_ + ": " + std::strerror(errno));
    }
  }

 private:
  void put(const std::string& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) fail();
  }
  [[noreturn]] void fail() {
    throw std::runtime_error("cannot write " + (path_.empty() ? std::string("standard output") : path_) + ": " +
                             std::strerror(errno));
  }
  std::string path_, temp_;
  bool json_;
  FILE* file_ = nullptr;
  bool first_ = true;
};

// Requests of at most batchBytes, posted as they fill. A trace too large for one is
// split between requests (its spans keep their trace id); only a single span larger
// than the bound goes alone in a larger request.
class PushSink : public TraceSink {
 public:
  PushSink(const std::string& endpoint, size_t batchBytes) : batchBytes_(batchBytes) {
    std::string error;
    if (!pusher_.open(endpoint, error)) throw std::runtime_error(error);
  }
  void write(const OtlpResourceSpans& spans) override {
    entry_.clear();
    appendProtobufEntry(spans, entry_);
    if (entry_.size() > batchBytes_ && spans.spans.size() > 1) {
      const auto half = spans.spans.begin() + static_cast<std::ptrdiff_t>(spans.spans.size() / 2);
      write(OtlpResourceSpans{spans.resource, {spans.spans.begin(), half}});
      write(OtlpResourceSpans{spans.resource, {half, spans.spans.end()}});
      return;
    }
    if (!batch_.empty() && batch_.size() + entry_.size() > batchBytes_) flush();
    batch_ += entry_;
    spans_ += spans.spans.size();
  }
  void finish() override { flush(); }
  uint64_t posted() const { return posted_; }

 private:
  void flush() {
    if (batch_.empty()) return;
    std::string error;
    if (!pusher_.post(batch_, error))
      throw std::runtime_error(error + " (" + std::to_string(posted_) + " spans were accepted before)");
    posted_ += spans_;
    spans_ = 0;
    batch_.clear();
  }
  OtlpPusher pusher_;
  size_t batchBytes_;
  std::string batch_, entry_;
  uint64_t spans_ = 0, posted_ = 0;
};

}  // namespace

std::vector<StitchedGroup> stitchedGroups(StoreReader& store, const OtlpExportOptions& options) {
  std::vector<TransactionSummary> flows = store.listTransactions(QueryFilter{});
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < flows.size(); ++i) index.emplace(flows[i].flowId, i);
  FlowSets sets(flows.size());
  std::vector<Link> links = store.links(QueryFilter{});
  for (const Link& l : links) {
    auto from = index.find(l.fromFlow), to = index.find(l.toFlow);
    if (from != index.end() && to != index.end()) sets.join(from->second, to->second);
  }
  // Groups by their set's representative; each starts with its earliest flow.
  struct Draft {
    StitchedGroup group;
    size_t earliest;
    bool wanted = false;
  };
  std::map<size_t, Draft> drafts;
  for (size_t i = 0; i < flows.size(); ++i) {
    auto [it, added] = drafts.try_emplace(sets.find(i), Draft{{}, i});
    Draft& d = it->second;
    d.group.flowIds.push_back(flows[i].flowId);
    const TransactionSummary &a = flows[i], &b = flows[d.earliest];
    if (std::tie(a.firstSeconds, a.firstFraction, a.flowId) < std::tie(b.firstSeconds, b.firstFraction, b.flowId))
      d.earliest = i;
    d.wanted = d.wanted || inRange(a, options);
  }
  for (Link& l : links) {
    auto from = index.find(l.fromFlow);
    if (from == index.end()) continue;
    auto d = drafts.find(sets.find(from->second));
    if (d != drafts.end() && d->second.wanted) d->second.group.links.push_back(std::move(l));
  }
  std::vector<std::pair<size_t, StitchedGroup>> chosen;
  for (auto& [root, d] : drafts)
    if (d.wanted) chosen.emplace_back(d.earliest, std::move(d.group));
  std::sort(chosen.begin(), chosen.end(), [&](const auto& x, const auto& y) {
    const TransactionSummary &a = flows[x.first], &b = flows[y.first];
    return std::tie(a.firstSeconds, a.firstFraction, a.flowId) < std::tie(b.firstSeconds, b.firstFraction, b.flowId);
  });
  if (options.limit && chosen.size() > *options.limit) chosen.resize(*options.limit);
  std::vector<StitchedGroup> out;
  out.reserve(chosen.size());
  for (auto& c : chosen) out.push_back(std::move(c.second));
  return out;
}

int runOtlpExport(StoreReader& store, const OtlpExportOptions& options) {
  try {
    std::unique_ptr<TraceSink> sink;
    if (!options.endpoint.empty())
      sink = std::make_unique<PushSink>(options.endpoint, options.batchBytes);
    else
      sink = std::make_unique<FileSink>(options.output, options.json);
    uint64_t traces = 0, spans = 0;
    for (const StitchedGroup& group : stitchedGroups(store, options)) {
      std::vector<OtlpResourceSpans> trace = buildTrace(store, group);
      if (trace.empty()) continue;  // pruned meanwhile
      for (const OtlpResourceSpans& r : trace) {
        sink->write(r);
        spans += r.spans.size();
      }
      ++traces;
    }
    sink->finish();
    if (!options.endpoint.empty() || !options.output.empty())
      std::fprintf(stderr, "ttserver export: %llu traces, %llu spans %s %s\n", static_cast<unsigned long long>(traces),
                   static_cast<unsigned long long>(spans), options.endpoint.empty() ? "written to" : "pushed to",
                   options.endpoint.empty() ? options.output.c_str() : options.endpoint.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ttserver export: %s\n", e.what());
    return 1;
  }
}

}  // namespace trelmon::tt
