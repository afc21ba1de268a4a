// JSON Lines for events, written straight into a buffer: an export writes a million
// of them, so no document object is built per event.
#include "export/export_jsonl.h"

#include <charconv>
#include <cstdio>
#include <string_view>

#include "query/query_answer.h"

namespace trelmon::tt {
namespace {

// A JSON string of text as renderValue gives it (printable text or hexadecimal);
// anything JSON must escape is escaped all the same.
void appendString(std::string& out, std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the bytes not yet written that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '"' && c != '\\' && c >= 0x20 && c != 0x7F) continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += "\\u00";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

// A stored value as renderValue shows it. Printable ASCII is shown as it is, so it
// goes out without the copy renderValue would make (and most often in one piece):
// most values are such text.
void appendRendered(std::string& out, const std::string& bytes) {
  bool quotes = false;
  for (unsigned char c : bytes) {
    if (c < 0x20 || c >= 0x7F) {
      appendString(out, renderValue(bytes));
      return;
    }
    quotes = quotes || c == '"' || c == '\\';
  }
  if (quotes) {
    appendString(out, bytes);
    return;
  }
  out += '"';
  out += bytes;
  out += '"';
}

void appendKey(std::string& out, const char* key) {
  out += ",\"";
  out += key;
  out += "\":";
}

void appendNumber(std::string& out, long long value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

void appendNumber(std::string& out, const char* key, long long value) {
  appendKey(out, key);
  appendNumber(out, value);
}

void appendValue(std::string& out, const char* key, const std::string& bytes) {
  appendKey(out, key);
  appendRendered(out, bytes);
}

// The time of an event as timeText gives it; events come in runs of one second, so
// the text of the last second is kept.
void appendTime(std::string& out, uint32_t seconds, uint32_t fraction) {
  thread_local uint32_t lastSeconds = 0;
  thread_local std::string lastText;  // "YYYY-MM-DDTHH:MM:SS" of lastSeconds
  if (lastText.empty() || seconds != lastSeconds) {
    lastText = timeText(seconds, 0).substr(0, 19);
    lastSeconds = seconds;
  }
  char micros[16];
  std::snprintf(micros, sizeof micros, ".%06uZ",
                static_cast<unsigned>((static_cast<uint64_t>(fraction) * 1000000u) >> 32));
  out += lastText;
  out += micros;
}

}  // namespace

void appendEventJsonl(const StoredEvent& se, std::string& out) {
  const Event& e = se.event;
  out += "{\"id\":";
  appendNumber(out, se.id);
  appendValue(out, "flowId", se.flowId);
  appendNumber(out, "type", e.type);
  appendKey(out, "time");
  out += '"';
  appendTime(out, e.seconds, e.fraction);
  out += '"';
  appendNumber(out, "seconds", e.seconds);
  appendNumber(out, "fraction", e.fraction);
  appendNumber(out, "blocked", e.blocked);
  appendNumber(out, "horizontalCallerType", e.horizontalCallerType);
  appendNumber(out, "verticalCallerType", e.verticalCallerType);
  appendValue(out, "transactionId", e.transactionId);
  appendValue(out, "horizontalLinkId", e.horizontalLinkId);
  appendValue(out, "verticalLinkId", e.verticalLinkId);
  for (const NamedList& l : kEventLists) {
    appendKey(out, l.name);
    out += '[';
    bool first = true;
    for (const Value& v : e.*(l.list)) {
      out += first ? "{\"name\":" : ",{\"name\":";
      first = false;
      appendRendered(out, v.name);
      out += ",\"value\":";
      appendRendered(out, v.bytes);
      out += '}';
    }
    out += ']';
  }
  out += "}\n";
}

}  // namespace trelmon::tt
