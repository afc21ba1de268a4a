// Where pushed traces go and which headers they carry: the command line's endpoint, or
// the standard OTEL_EXPORTER_OTLP_* variables, read as OpenTelemetry's exporters read them.
#include <cctype>
#include <cstdlib>
#include <map>

#include "export/otlp_export.h"

namespace trelmon::tt {

namespace {

// Both URL builders use this path: `withTracesPath` appends it, and `tracesUrlOf` checks whether a
// URL already ends with it.
constexpr const char* kTracesPath = "/v1/traces";

bool endsWith(const std::string& text, const std::string& end) {
  // The size check comes first, so `text.size() - end.size()` can never wrap around below zero.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string withTracesPath(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + kTracesPath;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one both come back as "", and every caller treats that as not
  // given.
  return value != nullptr ? value : "";
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  // The length runs from the first to the last non-blank character inclusive, so "  a b " gives "a
  // b".
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A value with its %XX escapes decoded; false for a broken escape.
bool percentDecoded(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two hex digits after the '%', so "%4" at the end or "%zz" fails. "a%20b"
    // decodes to "a b".
    if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
    out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  return true;
}

bool validHeaderName(const std::string& name) {
  if (name.empty()) return false;
  // Each character must be alphanumeric or one of the listed symbols. The cast to `unsigned char`
  // keeps `isalnum` defined for bytes above 0x7F.
  for (unsigned char c : name)
    if (!(std::isalnum(c) || std::string("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string::npos))
      return false;
  return true;
}

bool validHeaderValue(const std::string& value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// The entries of one variable into headers (by lowercase name, so that a later
// variable overrides an earlier one whatever the case).
bool readHeaders(const char* variable, std::map<std::string, std::pair<std::string, std::string>>& headers,
                 std::string& error) {
  const std::string text = environment(variable);
  size_t start = 0;
  // The `<=` lets the entry after the last comma be read. Once that entry is taken, `start` is
  // past the end and the loop stops.
  while (start <= text.size() && !text.empty()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    start = end + 1;
    // Blank entries, as in "a=1,,b=2", are skipped without an error.
    if (trimmed(entry).empty()) continue;
    const size_t equals = entry.find('=');
    const std::string name = trimmed(entry.substr(0, equals));
    std::string value;
    if (equals == std::string::npos || !validHeaderName(name) ||
        !percentDecoded(trimmed(entry.substr(equals + 1)), value) || !validHeaderValue(value)) {
      error = std::string(variable) + ": malformed entry '" + trimmed(entry) + "' (name=value, the value percent-encoded)";
      return false;
    }
    std::string key;
    // The key is lowercased, while the name keeps its case for sending. A traces header "Api-Key"
    // therefore replaces a general "api-key".
    for (unsigned char c : name) key += static_cast<char>(std::tolower(c));
    headers[key] = {name, value};
  }
  return true;
}

}  // namespace

std::string tracesUrlOf(const std::string& endpoint) {
  std::string url = endpoint;
  while (endsWith(url, "/") && !endsWith(url, "://")) url.pop_back();
  return endsWith(url, kTracesPath) ? url : withTracesPath(url);
}

std::string tracesUrlFromEnvironment(std::string& source) {
  // The traces-specific endpoint is returned as given, and only the general one gets "/v1/traces"
  // appended.
  if (std::string traces = environment("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"); !traces.empty()) {
    source = "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT";
    return traces;
  }
  if (std::string base = environment("OTEL_EXPORTER_OTLP_ENDPOINT"); !base.empty()) {
    source = "OTEL_EXPORTER_OTLP_ENDPOINT";
    return withTracesPath(base);
  }
  return "";
}

bool protocolFromEnvironmentFits(std::string& error) {
  // The traces-specific variable is checked first, and the first one that is set decides. When
  // neither is set, the protocol is accepted.
  for (const char* variable : {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "OTEL_EXPORTER_OTLP_PROTOCOL"}) {
    const std::string protocol = environment(variable);
    if (protocol.empty()) continue;
    if (protocol == "http/protobuf") return true;
    error = std::string(variable) + "=" + protocol + ": the export pushes http/protobuf only";
    return false;
  }
  return true;
}

bool headersFromEnvironment(OtlpHeaders& headers, std::string& error) {
  std::map<std::string, std::pair<std::string, std::string>> byName;
  // General headers are read first, then traces headers override them by name. On any error
  // `headers` is left untouched, because it is cleared only after both reads succeed.
  if (!readHeaders("OTEL_EXPORTER_OTLP_HEADERS", byName, error) ||
      !readHeaders("OTEL_EXPORTER_OTLP_TRACES_HEADERS", byName, error))
    return false;
  headers.clear();
  // The map is ordered, so headers go out sorted by lowercase name.
  for (auto& [key, header] : byName) headers.push_back(header);
  return true;
}

}  // namespace trelmon::tt
