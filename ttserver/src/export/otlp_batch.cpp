// Resources are told apart by all their attributes, so spans of two servers never share one.
#include "export/otlp_batch.h"

namespace trelmon::tt {

namespace {

std::string keyOf(const OtlpAttributes& resource) {
  std::string key;
  for (const OtlpAttribute& a : resource) {
    key += a.key;
    key += '\0';
    key += a.isNumber ? std::to_string(a.number) : a.text;
    key += '\0';
  }
  return key;
}

}  // namespace

void ServiceBatch::add(const OtlpResourceSpans& spans, size_t bytes) {
  auto [it, added] = byResource_.try_emplace(keyOf(spans.resource), resources_.size());
  if (added) resources_.push_back(OtlpResourceSpans{spans.resource, {}});
  std::vector<OtlpSpan>& to = resources_[it->second].spans;
  to.insert(to.end(), spans.spans.begin(), spans.spans.end());
  bytes_ += bytes;
  spans_ += spans.spans.size();
}

std::vector<OtlpResourceSpans> ServiceBatch::take() {
  std::vector<OtlpResourceSpans> out = std::move(resources_);
  resources_.clear();
  byResource_.clear();
  bytes_ = spans_ = 0;
  return out;
}

}  // namespace trelmon::tt
