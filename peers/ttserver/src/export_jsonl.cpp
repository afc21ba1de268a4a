// JSON Lines for events, written straight into a buffer: an export writes a million
// of them, so no document object is built per event.
#include "export_jsonl.h"

#include <cstdio>

#include "render.h"

namespace trelmon::tt {
namespace {

struct NamedList {
  const char* name;
  const ValueList Event::*list;
};
const NamedList kLists[] = {
    {"TransactionData", &Event::transactionData},
    {"HorizontalStitchIDs", &Event::horizontalStitchIds},
    {"VerticalStitchIDs", &Event::verticalStitchIds},
    {"HorizontalContext", &Event::horizontalContext},
    {"VerticalContext", &Event::verticalContext},
};

// A JSON string of text as renderValue gives it (printable text or hexadecimal);
// anything JSON must escape is escaped all the same.
void appendString(std::string& out, const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void appendValue(std::string& out, const char* key, const std::string& bytes) {
  out += ",\"";
  out += key;
  out += "\":";
  appendString(out, renderValue(bytes));
}

void appendNumber(std::string& out, const char* key, long long value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += std::to_string(value);
}

}  // namespace

void appendEventJsonl(const StoredEvent& se, std::string& out) {
  const Event& e = se.event;
  out += "{\"id\":";
  out += std::to_string(se.id);
  appendValue(out, "flowId", se.flowId);
  appendNumber(out, "type", e.type);
  out += ",\"time\":\"";
  out += timeText(e.seconds, e.fraction);
  out += '"';
  appendNumber(out, "seconds", e.seconds);
  appendNumber(out, "fraction", e.fraction);
  appendNumber(out, "blocked", e.blocked);
  appendNumber(out, "horizontalCallerType", e.horizontalCallerType);
  appendNumber(out, "verticalCallerType", e.verticalCallerType);
  appendValue(out, "transactionId", e.transactionId);
  appendValue(out, "horizontalLinkId", e.horizontalLinkId);
  appendValue(out, "verticalLinkId", e.verticalLinkId);
  for (const NamedList& l : kLists) {
    out += ",\"";
    out += l.name;
    out += "\":[";
    bool first = true;
    for (const Value& v : e.*(l.list)) {
      out += first ? "{\"name\":" : ",{\"name\":";
      first = false;
      appendString(out, renderValue(v.name));
      out += ",\"value\":";
      appendString(out, renderValue(v.bytes));
      out += '}';
    }
    out += ']';
  }
  out += "}\n";
}

}  // namespace trelmon::tt
