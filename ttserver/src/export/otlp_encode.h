// The two encodings of OTLP/HTTP for traces: protobuf and JSON, one ResourceSpans at a
// time, so that an export never holds more than one trace encoded.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "export/otlp_trace.h"

namespace trelmon::tt {

// Appends spans as one resource_spans entry of an ExportTraceServiceRequest: since a
// repeated field may come in any number of pieces, entries appended one after another
// make a whole request.
void appendProtobufEntry(const OtlpResourceSpans& spans, std::string& out);

// spans as one element of the "resourceSpans" array of OTLP's JSON encoding (ids in
// hexadecimal, 64-bit numbers as decimal strings, enums as numbers).
nlohmann::json jsonEntry(const OtlpResourceSpans& spans);

}  // namespace trelmon::tt
