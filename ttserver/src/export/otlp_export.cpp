// The OTLP export: which flows form each trace, and where the encoded traces go.
// Memory: the flow spans and links of the store (not their events) are held to find
// the stitched transactions; then one transaction's events at a time.
#include "export/otlp_export.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "export/otlp_batch.h"
#include "export/otlp_encode.h"

namespace trelmon::tt {

namespace {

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
  // Traces are gathered a chunk at a time, so that spans of one service share one
  // resource entry without the whole export held in memory.
  void write(const OtlpResourceSpans& spans) override {
    batch_.add(spans, 0);
    if (batch_.spans() >= kSpansPerChunk) flush();
  }
  void finish() override {
    flush();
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
  void flush() {
    for (const OtlpResourceSpans& resource : batch_.take()) {
      if (json_) {
        put((first_ ? "\n" : ",\n") +
            jsonEntry(resource).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      } else {
        std::string bytes;
        appendProtobufEntry(resource, bytes);
        put(bytes);
      }
      first_ = false;
    }
  }

  static constexpr size_t kSpansPerChunk = 4096;
  std::string path_, temp_;
  bool json_;
  FILE* file_ = nullptr;
  bool first_ = true;
  ServiceBatch batch_;
};

// Requests of at most batchBytes, posted as they fill. A trace too large for one is
// split between requests (its spans keep their trace id); only a single span larger
// than the bound goes alone in a larger request.
class PushSink : public TraceSink {
 public:
  PushSink(const std::string& url, const OtlpHeaders& headers, size_t batchBytes) : batchBytes_(batchBytes) {
    std::string error;
    if (!pusher_.open(url, headers, error)) throw std::runtime_error(error);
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
    if (!batch_.empty() && batch_.bytes() + entry_.size() > batchBytes_) flush();
    batch_.add(spans, entry_.size());
  }
  void finish() override { flush(); }
  std::string url() const { return pusher_.url(); }

 private:
  // One request, its spans under one resource per service (smaller than the entries
  // apart, whose sizes bounded it).
  void flush() {
    if (batch_.empty()) return;
    const size_t spans = batch_.spans();
    request_.clear();
    for (const OtlpResourceSpans& resource : batch_.take()) appendProtobufEntry(resource, request_);
    std::string error;
    if (!pusher_.post(request_, error))
      throw std::runtime_error(error + " (" + std::to_string(posted_) + " spans were accepted before)");
    posted_ += spans;
  }
  OtlpPusher pusher_;
  size_t batchBytes_;
  ServiceBatch batch_;
  std::string entry_, request_;
  uint64_t posted_ = 0;
};

}  // namespace

std::vector<StitchedTransaction> stitchedGroups(StoreReader& store, const OtlpExportOptions& options) {
  std::vector<TransactionSummary> summaries = store.listTransactions(QueryFilter{});
  std::map<std::string, const TransactionSummary*> byId;
  std::vector<FlowSpan> spans;
  spans.reserve(summaries.size());
  for (const TransactionSummary& s : summaries) {
    byId.emplace(s.flowId, &s);
    spans.push_back(spanOf(s));
  }
  std::vector<StitchedTransaction> out;
  for (StitchedTransaction& t : stitchAll(std::move(spans), store.links(QueryFilter{}), options.stitching)) {
    if (options.limit && out.size() >= *options.limit) break;
    const bool wanted = std::any_of(t.flowIds.begin(), t.flowIds.end(),
                                    [&](const std::string& id) { return inRange(*byId.at(id), options); });
    if (wanted) out.push_back(std::move(t));
  }
  return out;
}

int runOtlpExport(StoreReader& store, const OtlpExportOptions& options) {
  try {
    std::unique_ptr<TraceSink> sink;
    std::string pushedTo;
    if (!options.endpoint.empty()) {
      OtlpHeaders headers;
      std::string error;
      if (!protocolFromEnvironmentFits(error) || !headersFromEnvironment(headers, error))
        throw std::runtime_error(error);
      auto push = std::make_unique<PushSink>(options.endpoint, headers, options.batchBytes);
      pushedTo = push->url();
      if (!options.endpointSource.empty() && options.endpointSource != "--otlp-endpoint")
        pushedTo += " (from " + options.endpointSource + ")";
      sink = std::move(push);
    } else {
      sink = std::make_unique<FileSink>(options.output, options.json);
    }
    uint64_t traces = 0, spans = 0;
    for (const StitchedTransaction& group : stitchedGroups(store, options)) {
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
                   options.endpoint.empty() ? options.output.c_str() : pushedTo.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ttserver export: %s\n", e.what());
    return 1;
  }
}

}  // namespace trelmon::tt
