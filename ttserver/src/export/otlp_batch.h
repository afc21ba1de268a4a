// Spans gathered for one request under one resource per service: traces come one at a
// time, each with an entry per server, and a request holds many of them.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "export/otlp_trace.h"

namespace trelmon::tt {

class ServiceBatch {
 public:
  // Adds spans under their resource; bytes is what they take encoded alone, which
  // bounds what they add to the batch's request.
  void add(const OtlpResourceSpans& spans, size_t bytes);
  bool empty() const { return resources_.empty(); }
  size_t bytes() const { return bytes_; }
  size_t spans() const { return spans_; }
  // One entry per resource, in the order the resources first came; the batch is then empty.
  std::vector<OtlpResourceSpans> take();

 private:
  std::vector<OtlpResourceSpans> resources_;
  std::map<std::string, size_t> byResource_;  // a resource's attributes, as a key, to its entry
  size_t bytes_ = 0, spans_ = 0;
};

}  // namespace trelmon::tt
