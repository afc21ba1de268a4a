// ttserver export --format otlp: the store's stitched transactions as OpenTelemetry
// traces, written to a file (OTLP/HTTP protobuf or JSON) or pushed to a collector.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "export/otlp_trace.h"

namespace trelmon::tt {

struct OtlpExportOptions {
  bool json = false;         // the JSON encoding instead of protobuf (files only)
  std::string output;        // the file to write; standard output when empty
  std::string endpoint;      // when set, push to this traces URL instead (otlpTarget)
  std::string endpointSource;  // what named it: "--otlp-endpoint" or an environment variable
  std::optional<std::string> flowId;  // only the transaction this flow belongs to
  std::optional<uint32_t> since, until;  // only transactions with a flow that has events in range
  std::optional<uint64_t> limit;       // at most this many traces (the earliest)
  size_t batchBytes = 1u << 20;        // a pushed request holds at most this much (or one span)
  StitchRules stitching;               // which flows form one trace
};

// The stitched transactions that match, earliest first. Only flow spans and links are
// held here; each transaction's events are read later.
std::vector<StitchedTransaction> stitchedGroups(StoreReader& store, const OtlpExportOptions& options);

// Runs the export. Errors go to stderr; the exit code is 0 only when everything was
// written (or accepted by the collector).
int runOtlpExport(StoreReader& store, const OtlpExportOptions& options);

// Headers every pushed request carries (name, value).
using OtlpHeaders = std::vector<std::pair<std::string, std::string>>;

// The traces URL of an endpoint given on the command line, as OpenTelemetry's own
// exporters take one: as given when its path ends in /v1/traces, else with /v1/traces
// added to its path ("http://host:4318" and "http://host:4318/v1/traces" are the same).
std::string tracesUrlOf(const std::string& endpoint);

// Where the environment says traces go when the command line does not:
// OTEL_EXPORTER_OTLP_TRACES_ENDPOINT as it is, else OTEL_EXPORTER_OTLP_ENDPOINT with
// /v1/traces added. Empty when neither is set; source names the variable used.
std::string tracesUrlFromEnvironment(std::string& source);

// The headers of OTEL_EXPORTER_OTLP_HEADERS, overridden name by name by those of
// OTEL_EXPORTER_OTLP_TRACES_HEADERS ("name=value,name2=value2", values percent-encoded).
// False, with the variable and the entry in error, for a malformed entry or a value
// with control characters.
bool headersFromEnvironment(OtlpHeaders& headers, std::string& error);

// Whether the environment asks for a protocol other than the one pushed here
// (OTEL_EXPORTER_OTLP_TRACES_PROTOCOL, else OTEL_EXPORTER_OTLP_PROTOCOL, other than
// http/protobuf); false, with the variable and its value in error, when it does.
bool protocolFromEnvironmentFits(std::string& error);

// A collector's OTLP/HTTP traces endpoint: protobuf requests, posted one at a time.
class OtlpPusher {
 public:
  // url is the traces URL to post to ("http://HOST:PORT/v1/traces", or https). False,
  // with the reason in error, when it is not such an address.
  bool open(const std::string& url, const OtlpHeaders& headers, std::string& error);
  // The URL requests go to.
  std::string url() const { return base_ + path_; }
  // Posts one request; retries briefly when the collector asks to (429, 502, 503, 504)
  // or cannot be reached. False, with the reason in error, when it was not accepted
  // whole (a partial success that rejected spans included).
  bool post(const std::string& body, std::string& error);

 private:
  std::string base_;  // scheme://host:port
  std::string path_;  // .../v1/traces
  std::string host_, port_;
  OtlpHeaders headers_;
};

}  // namespace trelmon::tt
