// OTLP's trace messages in its JSON encoding: the protobuf field names in lowerCamelCase,
// trace and span ids as hexadecimal, 64-bit integers as decimal strings.
#include "export/otlp_encode.h"

namespace trelmon::tt {

namespace {

// Builds one element of the "resourceSpans" array of OTLP's JSON encoding. jsonEntry puts every
// span of the entry, each made by spanJson, under a single scope named trelmon.ttserver. spanJson
// uses hexOf for each trace and span id and attributesJson for the attributes of spans, events and
// links. hexOf writes two lowercase digits per byte, high half first, so the byte 0x3a becomes
// "3a".
template <size_t N>
std::string hexOf(const std::array<uint8_t, N>& id) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : id) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

nlohmann::json attributesJson(const OtlpAttributes& attributes) {
  nlohmann::json out = nlohmann::json::array();
  for (const OtlpAttribute& a : attributes) {
    // An attribute carries either intValue or stringValue, never both; the number goes as a
    // decimal string, as this encoding does for 64-bit integers.
    nlohmann::json value = a.isNumber ? nlohmann::json{{"intValue", std::to_string(a.number)}}
                                      : nlohmann::json{{"stringValue", a.text}};
    out.push_back({{"key", a.key}, {"value", std::move(value)}});
  }
  return out;
}

nlohmann::json spanJson(const OtlpSpan& s) {
  nlohmann::json span = {{"traceId", hexOf(s.traceId)},
                         {"spanId", hexOf(s.spanId)},
                         {"name", s.name},
                         {"kind", s.kind},
                         {"startTimeUnixNano", std::to_string(s.startNanos)},
                         {"endTimeUnixNano", std::to_string(s.endNanos)},
                         {"attributes", attributesJson(s.attributes)}};
  // A root span has no parentSpanId key at all, rather than an empty one.
  if (s.parent) span["parentSpanId"] = hexOf(*s.parent);
  nlohmann::json events = nlohmann::json::array();
  for (const OtlpEvent& e : s.events)
    events.push_back({{"timeUnixNano", std::to_string(e.timeNanos)},
                      {"name", e.name},
                      {"attributes", attributesJson(e.attributes)}});
  // Events and links are always present, as [] when a span has none.
  span["events"] = std::move(events);
  nlohmann::json links = nlohmann::json::array();
  for (const OtlpLink& l : s.links)
    links.push_back(
        {{"traceId", hexOf(l.traceId)}, {"spanId", hexOf(l.spanId)}, {"attributes", attributesJson(l.attributes)}});
  span["links"] = std::move(links);
  return span;
}

}  // namespace

nlohmann::json jsonEntry(const OtlpResourceSpans& spans) {
  nlohmann::json list = nlohmann::json::array();
  for (const OtlpSpan& s : spans.spans) list.push_back(spanJson(s));
  return {{"resource", {{"attributes", attributesJson(spans.resource)}}},
          {"scopeSpans", nlohmann::json::array({{{"scope", {{"name", "trelmon.ttserver"}}}, {"spans", std::move(list)}}})}};
}

}  // namespace trelmon::tt
