// Names of objects kept as files under the platform root (registry keys and values,
// services, events), encoded the one way they all share.
#pragma once
#include <cstddef>
#include <string>

namespace trelmon::platform::internal {

// Longest encoded name of a service or an event: leaves room for a suffix in a
// 255-byte file name.
inline constexpr size_t kMaxEncodedName = 240;

// ASCII letters and digits, "_" and "-" stay (letters lower-cased when fold_case);
// every other byte becomes "%XX" (upper-case hex). Locale-independent, so that every
// program encodes a name the same way. Empty when the result would be longer than
// max_encoded.
inline std::string encode_name(const std::string& name, bool fold_case,
                               size_t max_encoded = kMaxEncodedName) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    const bool upper = c >= 'A' && c <= 'Z';
    if ((c >= 'a' && c <= 'z') || upper || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(fold_case && upper ? c - 'A' + 'a' : c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    if (out.size() > max_encoded) return std::string();
  }
  return out;
}

}  // namespace trelmon::platform::internal
