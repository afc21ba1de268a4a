// The export's format dispatch and the JSON Lines writer's loop: events go out through
// a buffer of bounded size as the store's cursor gives them, so memory stays flat
// whatever the store holds.
#include "commands/export_command.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "export/export_jsonl.h"

namespace trelmon::tt {
namespace {

// The buffer is written out when it holds this much.
constexpr size_t kFlushAt = 256 * 1024;

void writeAll(std::FILE* out, const std::string& bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size())
    throw std::runtime_error(std::string("cannot write the export: ") + std::strerror(errno));
}

void exportJsonl(const ExportOptions& options, StoreReader& store, std::FILE* out) {
  std::string buffer;
  buffer.reserve(kFlushAt + 64 * 1024);
  store.forEachEvent(options.filter, [&](const StoredEvent& event) {
    appendEventJsonl(event, buffer);
    if (buffer.size() >= kFlushAt) {
      writeAll(out, buffer);
      buffer.clear();
    }
    return true;
  });
  writeAll(out, buffer);
  if (std::fflush(out) != 0) throw std::runtime_error(std::string("cannot write the export: ") + std::strerror(errno));
}

// The OpenTelemetry export reads whole stitched transactions and writes (or pushes)
// them itself; it takes the same filter.
int exportOtlp(const ExportOptions& options, StoreReader& store) {
  OtlpExportOptions otlp = options.otlp;
  otlp.flowId = options.filter.flowId;
  otlp.since = options.filter.sinceSeconds;
  otlp.until = options.filter.untilSeconds;
  otlp.limit = options.filter.limit;
  return runOtlpExport(store, otlp);
}

}  // namespace

const char* exportFormats() { return "jsonl|otlp"; }

int runExport(const ExportOptions& options, StoreReader& store, std::FILE* out) {
  // Each format is one branch here, in a writer of its own.
  if (options.format == "otlp") return exportOtlp(options, store);
  using Writer = void (*)(const ExportOptions&, StoreReader&, std::FILE*);
  Writer writer = nullptr;
  if (options.format == "jsonl") writer = exportJsonl;
  if (writer == nullptr) {
    std::fprintf(stderr, "ttserver export: unknown format '%s' (known: %s)\n", options.format.c_str(),
                 exportFormats());
    return 1;
  }
  try {
    writer(options, store, out);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ttserver export: %s\n", e.what());
    return 1;
  }
}

}  // namespace trelmon::tt
