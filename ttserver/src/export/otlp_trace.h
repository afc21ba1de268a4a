// A stitched transaction as an OpenTelemetry trace: one span per flow pass, its events
// as span events, the links through MessageID, ZKMBID and SFID as parents or span
// links. Plain structs that either OTLP encoding (protobuf, JSON) writes out.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/stitching.h"
#include "ttstore/store.h"

namespace trelmon::tt {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

// An attribute with a string or an integer value.
struct OtlpAttribute {
  std::string key;
  std::string text;
  int64_t number = 0;
  bool isNumber = false;
};
using OtlpAttributes = std::vector<OtlpAttribute>;

struct OtlpEvent {
  uint64_t timeNanos = 0;
  std::string name;
  OtlpAttributes attributes;
};

struct OtlpLink {
  TraceId traceId{};
  SpanId spanId{};
  OtlpAttributes attributes;
};

// OTLP's SpanKind values used here.
constexpr int kSpanKindInternal = 1;
constexpr int kSpanKindConsumer = 5;

struct OtlpSpan {
  TraceId traceId{};
  SpanId spanId{};
  std::optional<SpanId> parent;
  std::string name;
  int kind = kSpanKindInternal;
  uint64_t startNanos = 0, endNanos = 0;
  OtlpAttributes attributes;
  std::vector<OtlpEvent> events;
  std::vector<OtlpLink> links;
};

// The spans of one server (the resource that made them).
struct OtlpResourceSpans {
  OtlpAttributes resource;
  std::vector<OtlpSpan> spans;
};

// Identifiers derived from flow ids alone, so that exporting the same store again
// gives the same trace and span ids (the trace's from its root flow: the earliest).
TraceId traceIdOf(const std::string& rootFlowId);
SpanId spanIdOf(const std::string& flowId);

// Reads the group's flows from the store and makes its trace: one entry per server,
// spans in time order. Flows the store no longer holds are left out.
std::vector<OtlpResourceSpans> buildTrace(StoreReader& store, const StitchedTransaction& group);

// The name of an event type for span events ("input", "output"...), from the one
// list of types.
std::string eventTypeName(int32_t type);

}  // namespace trelmon::tt
