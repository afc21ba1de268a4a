// UTF-8 / UTF-16 conversion and XML serialisation of element trees.
#include <cmath>
#include <cstdio>

#include "model.h"

namespace corbel {

// Decodes one UTF-8 sequence per step and writes `out` only after the whole input has been
// accepted, so a failure leaves `*out` untouched. A null `out` makes the call a pure validity
// check, which is how `parseFragment` uses it.
bool utf8ToUtf16(const std::string& in, std::u16string* out) {
  std::u16string result;
  result.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    uint32_t cp;
    size_t extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      extra = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      extra = 3;
    } else {
      return false;
    }
    // This is written as `n - i - 1` rather than `i + extra >= n` so that nothing can overflow; `i
    // < n` keeps the right-hand side non-negative.
    if (extra > n - i - 1) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // This rejects overlong three- and four-byte forms, values above U+10FFFF and encoded
    // surrogates. For example, E0 80 80 decodes to cp 0 with `extra` 2, and 0 is below 0x800, so
    // the input is rejected.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    // This splits the value into a surrogate pair. For U+1F600, cp becomes 0xF600; the high unit
    // is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      result.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      result.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  if (out != nullptr) *out = std::move(result);
  return true;
}

// A high surrogate must be followed by a low one. A low surrogate on its own fails, so the output
// is always well-formed UTF-8.
bool utf16ToUtf8(const std::u16string& in, std::string* out) {
  std::string result;
  result.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      // For D83D DE00 the result is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is then
      // written as four bytes.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    if (cp < 0x80) {
      result.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      result.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      result.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      result.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  if (out != nullptr) *out = std::move(result);
  return true;
}

// Invalid input yields an empty string, which callers cannot tell apart from valid empty input.
std::u16string u16(const std::string& utf8) {
  std::u16string out;
  return utf8ToUtf16(utf8, &out) ? out : std::u16string();
}

std::string u8(const std::u16string& utf16) {
  std::string out;
  return utf16ToUtf8(utf16, &out) ? out : std::string();
}

namespace detail {
namespace {

// A double quote is escaped only inside attribute values. An apostrophe is never escaped, which is
// why `element` always writes attribute values between double quotes.
void escape(const std::string& text, bool attribute, std::string* out) {
  for (char c : text) {
    switch (c) {
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '&': *out += "&amp;"; break;
      case '"':
        if (attribute) {
          *out += "&quot;";
          break;
        }
        [[fallthrough]];
      default: out->push_back(c);
    }
  }
}

// Seconds are printed with two decimals and zero-padded to width 5, so 7.5 becomes "07.50". Bytes
// come out as lowercase hex pairs, and a kind outside the switch returns false.
bool valueText(const BrokerElement* e, std::string* out) {
  char buffer[64];
  switch (e->kind) {
    case ValueKind::None: out->clear(); return true;
    case ValueKind::Character: return utf16ToUtf8(e->characters, out);
    case ValueKind::Date:
      std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", static_cast<int>(e->date.year),
                    static_cast<int>(e->date.month), static_cast<int>(e->date.day));
      *out = buffer;
      return true;
    case ValueKind::GmtTime:
      std::snprintf(buffer, sizeof buffer, "%02d:%02d:%05.2f", static_cast<int>(e->time.hour),
                    static_cast<int>(e->time.minute), static_cast<double>(e->time.seconds));
      *out = buffer;
      return true;
    // Raw XML has no text value here because `element` copies its bytes out verbatim.
    case ValueKind::RawXml: out->clear(); return true;
    case ValueKind::Bytes:
      out->clear();
      for (uint8_t b : e->bytes) {
        std::snprintf(buffer, sizeof buffer, "%02x", b);
        *out += buffer;
      }
      return true;
  }
  return false;
}

bool content(const BrokerElement* e, std::string* out);

bool element(const BrokerElement* e, std::string* out) {
  if (e->kind == ValueKind::RawXml) {
    // The bytes are appended without escaping or validation.
    out->append(e->bytes.begin(), e->bytes.end());
    return true;
  }
  std::string name;
  if (!utf16ToUtf8(e->name, &name)) return false;
  *out += '<';
  *out += name;
  // The first pass over the children writes only attributes. The second pass, in `content`, writes
  // everything else, so attribute order follows child order.
  for (const BrokerElement* c = e->first; c != nullptr; c = c->next) {
    if (c->type != CCI_ELEMENT_ATTRIBUTE) continue;
    std::string attributeName, value;
    if (!utf16ToUtf8(c->name, &attributeName) || !valueText(c, &value)) return false;
    *out += ' ';
    *out += attributeName;
    *out += "=\"";
    escape(value, true, out);
    *out += '"';
  }
  std::string inner;
  if (!content(e, &inner)) return false;
  // An element with no value text and no element children is written in self-closing form, e.g.
  // `<a/>`.
  if (inner.empty()) {
    *out += "/>";
    return true;
  }
  *out += '>';
  *out += inner;
  *out += "</";
  *out += name;
  *out += '>';
  return true;
}

// The element's own value as text, then its element children.
bool content(const BrokerElement* e, std::string* out) {
  std::string value;
  if (!valueText(e, &value)) return false;
  escape(value, false, out);
  for (const BrokerElement* c = e->first; c != nullptr; c = c->next) {
    if (c->type == CCI_ELEMENT_ATTRIBUTE) continue;
    if (!element(c, out)) return false;
  }
  return true;
}

}  // namespace

bool serializeElement(const BrokerElement* e, std::string* out) {
  out->clear();
  // A child of a parentless element is serialized without its own start and end tags, giving only
  // its value and its child elements.
  const bool domainFolder = e->parent != nullptr && e->parent->parent == nullptr;
  return domainFolder ? content(e, out) : element(e, out);
}

}  // namespace detail
}  // namespace corbel
