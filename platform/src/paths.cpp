// Windows-style paths to native paths.
#include "platform/paths.h"

#include <cctype>
#include <vector>

#include "platform/root.h"

namespace trelmon::platform {

namespace {

bool has_drive_prefix(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' &&
         std::isalpha(static_cast<unsigned char>(path[0])) != 0;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The part of a drive path after "X:", resolved as Windows resolves it: "." and
// ".." lexically, never above the drive's root, repeated separators as one. A
// trailing separator stays. "" for the root without one.
std::string drive_relative(const std::string& rest) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_separator(rest[i])) ++i;
    size_t end = i;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    std::string part = rest.substr(i, end - i);
    i = end;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  if (!rest.empty() && is_separator(rest.back()) && !parts.empty()) out += '/';
  if (parts.empty() && !rest.empty() && is_separator(rest[0])) out = "/";
  return out;
}

}  // namespace

std::string native_path(const std::string& windows_path) {
  if (has_drive_prefix(windows_path)) {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(windows_path[0])));
    // "C:x" is taken from the drive's root here: there is no current directory per drive.
    return root_directory() + "/drives/" + letter + drive_relative(windows_path.substr(2));
  }
  std::string path = windows_path;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace trelmon::platform
