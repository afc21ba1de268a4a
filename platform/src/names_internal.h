// File names for named objects kept under the platform root (services, events).
#pragma once
#include <cctype>
#include <string>

namespace trelmon::platform::internal {

inline constexpr size_t kMaxEncodedName = 240;  // leaves room for a suffix in a 255-byte file name

// Letters, digits, "_" and "-" stay (lower-cased when fold_case); every other byte
// becomes "%XX". Empty when the result would be longer than kMaxEncodedName.
inline std::string encode_name(const std::string& name, bool fold_case) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) != 0 || c == '_' || c == '-') {
      out += fold_case ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    if (out.size() > kMaxEncodedName) return std::string();
  }
  return out;
}

}  // namespace trelmon::platform::internal
