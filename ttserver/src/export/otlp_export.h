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
  std::string endpoint;      // when set, push to <endpoint>/v1/traces instead
  std::optional<std::string> flowId;  // only the transaction this flow belongs to
  std::optional<uint32_t> since, until;  // only transactions with a flow that has events in range
  std::optional<uint64_t> limit;       // at most this many traces (the earliest)
  size_t batchBytes = 1u << 20;        // a pushed request holds at most this much (or one span)
};

// The stitched transactions that match, earliest first: flows joined by any chain of
// links. Only flow ids and links are held here; each group's events are read later.
std::vector<StitchedGroup> stitchedGroups(StoreReader& store, const OtlpExportOptions& options);

// Runs the export. Errors go to stderr; the exit code is 0 only when everything was
// written (or accepted by the collector).
int runOtlpExport(StoreReader& store, const OtlpExportOptions& options);

// A collector's OTLP/HTTP traces endpoint: protobuf requests, posted one at a time.
class OtlpPusher {
 public:
  // endpoint is "http://HOST:PORT" (or https), optionally with a base path. False, with
  // the reason in error, when it is not such an address.
  bool open(const std::string& endpoint, std::string& error);
  // Posts one request; retries briefly when the collector asks to (429, 502, 503, 504)
  // or cannot be reached. False, with the reason in error, when it was not accepted
  // whole (a partial success that rejected spans included).
  bool post(const std::string& body, std::string& error);

 private:
  std::string base_;  // scheme://host:port
  std::string path_;  // .../v1/traces
};

}  // namespace trelmon::tt
