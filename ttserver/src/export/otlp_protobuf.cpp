// OTLP's trace messages in the protobuf wire format, written by hand: the few messages
// needed use only varints, fixed64/fixed32 and length-delimited fields. Field numbers
// are those of opentelemetry/proto (collector/trace/v1, trace/v1, common/v1,
// resource/v1).
#include "export/otlp_encode.h"

namespace trelmon::tt {

namespace {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// A message being written: its fields in order, nested messages by value.
class ProtoWriter {
 public:
  void varintField(uint32_t field, uint64_t value) {
    tag(field, kVarint);
    varint(value);
  }
  void fixed64Field(uint32_t field, uint64_t value) {
    tag(field, kFixed64);
    for (int i = 0; i < 8; ++i) out_ += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  void bytesField(uint32_t field, const void* data, size_t size) {
    tag(field, kLengthDelimited);
    varint(size);
    out_.append(static_cast<const char*>(data), size);
  }
  void stringField(uint32_t field, const std::string& text) { bytesField(field, text.data(), text.size()); }
  void messageField(uint32_t field, const ProtoWriter& message) { stringField(field, message.out_); }
  const std::string& bytes() const { return out_; }

 private:
  void tag(uint32_t field, WireType type) { varint((static_cast<uint64_t>(field) << 3) | type); }
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  std::string out_;
};

// KeyValue { key = 1; AnyValue value = 2 }, AnyValue { string_value = 1; int_value = 3 }.
void writeAttributes(ProtoWriter& to, uint32_t field, const OtlpAttributes& attributes) {
  for (const OtlpAttribute& a : attributes) {
    ProtoWriter value;
    if (a.isNumber)
      value.varintField(3, static_cast<uint64_t>(a.number));
    else
      value.stringField(1, a.text);
    ProtoWriter keyValue;
    keyValue.stringField(1, a.key);
    keyValue.messageField(2, value);
    to.messageField(field, keyValue);
  }
}

// Span.Event { time_unix_nano = 1 (fixed64); name = 2; attributes = 3 }.
ProtoWriter eventMessage(const OtlpEvent& e) {
  ProtoWriter m;
  m.fixed64Field(1, e.timeNanos);
  m.stringField(2, e.name);
  writeAttributes(m, 3, e.attributes);
  return m;
}

// Span.Link { trace_id = 1; span_id = 2; attributes = 4 }.
ProtoWriter linkMessage(const OtlpLink& l) {
  ProtoWriter m;
  m.bytesField(1, l.traceId.data(), l.traceId.size());
  m.bytesField(2, l.spanId.data(), l.spanId.size());
  writeAttributes(m, 4, l.attributes);
  return m;
}

// Span { trace_id = 1; span_id = 2; parent_span_id = 4; name = 5; kind = 6;
// start_time_unix_nano = 7; end_time_unix_nano = 8; attributes = 9; events = 11;
// links = 13 }.
ProtoWriter spanMessage(const OtlpSpan& s) {
  ProtoWriter m;
  m.bytesField(1, s.traceId.data(), s.traceId.size());
  m.bytesField(2, s.spanId.data(), s.spanId.size());
  if (s.parent) m.bytesField(4, s.parent->data(), s.parent->size());
  m.stringField(5, s.name);
  m.varintField(6, static_cast<uint64_t>(s.kind));
  m.fixed64Field(7, s.startNanos);
  m.fixed64Field(8, s.endNanos);
  writeAttributes(m, 9, s.attributes);
  for (const OtlpEvent& e : s.events) m.messageField(11, eventMessage(e));
  for (const OtlpLink& l : s.links) m.messageField(13, linkMessage(l));
  return m;
}

}  // namespace

// ExportTraceServiceRequest { resource_spans = 1 }; ResourceSpans { resource = 1;
// scope_spans = 2 }; Resource { attributes = 1 }; ScopeSpans { scope = 1; spans = 2 };
// InstrumentationScope { name = 1 }.
void appendProtobufEntry(const OtlpResourceSpans& spans, std::string& out) {
  ProtoWriter resource;
  writeAttributes(resource, 1, spans.resource);
  ProtoWriter scope;
  scope.stringField(1, "trelmon.ttserver");
  ProtoWriter scopeSpans;
  scopeSpans.messageField(1, scope);
  for (const OtlpSpan& s : spans.spans) scopeSpans.messageField(2, spanMessage(s));
  ProtoWriter resourceSpans;
  resourceSpans.messageField(1, resource);
  resourceSpans.messageField(2, scopeSpans);
  ProtoWriter request;
  request.messageField(1, resourceSpans);
  out += request.bytes();
}

}  // namespace trelmon::tt
