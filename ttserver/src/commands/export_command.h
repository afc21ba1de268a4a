// ttserver export: the store's events streamed out in a chosen format.
#pragma once
#include <cstdio>
#include <string>

#include "export/otlp_export.h"
#include "ttstore/store.h"

namespace trelmon::tt {

struct ExportOptions {
  std::string db;            // --db; "" for the default store
  std::string format = "jsonl";
  EventFilter filter;       // for otlp, limit counts traces
  // The OpenTelemetry format's own: encoding, file, collector. Its filter is the one above.
  OtlpExportOptions otlp;
};

// Writes the events that options select to out in options.format. Returns the exit
// code; an unknown format, a store failure or a failed write is reported on stderr
// and gives 1.
int runExport(const ExportOptions& options, StoreReader& store, std::FILE* out);

// The formats runExport knows, for the usage text ("jsonl|otlp").
const char* exportFormats();

}  // namespace trelmon::tt
