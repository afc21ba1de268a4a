// How a stored value's bytes are shown to a person, the same in every reader (query,
// flowtrail, the viewer): valid UTF-8 without control characters is shown as the text
// it is; any other value is shown whole as "0x" and hexadecimal, so that no control
// character reaches a terminal or a page and no invalid byte is silently replaced.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace trelmon::tracking {

// The length of the UTF-8 sequence at s[at] that encodes a character which is neither
// a C0 control, DEL, nor a C1 control; 0 when the bytes there are invalid (truncated,
// overlong, a surrogate, beyond U+10FFFF) or such a control.
inline size_t shownCharacterLength(std::string_view s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return lead >= 0x20 && lead != 0x7F ? 1 : 0;
  size_t length = 0;
  unsigned long code = 0, lowest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1Fu, lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0Fu, lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07u, lowest = 0x10000;
  } else {
    return 0;  // a continuation byte, or a lead byte no valid character starts with
  }
  if (s.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0u) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3Fu);
  }
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  if (code >= 0x80 && code <= 0x9F) return 0;  // C1 controls
  return length;
}

// Whether bytes are shown as they are: valid UTF-8 with no control character.
inline bool shownAsText(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const size_t length = shownCharacterLength(bytes, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// The bytes as text when shownAsText, otherwise "0x" and two upper-case hexadecimal
// digits per byte.
inline std::string valueText(std::string_view bytes) {
  if (shownAsText(bytes)) return std::string(bytes);
  static const char digits[] = "0123456789ABCDEF";
  std::string out = "0x";
  out.reserve(2 + 2 * bytes.size());
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace trelmon::tracking
