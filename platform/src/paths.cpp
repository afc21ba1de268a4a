// Windows-style paths to native paths.
#include "platform/paths.h"

#include <cctype>

#include "platform/root.h"

namespace trelmon::platform {

namespace {

bool has_drive_prefix(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' &&
         std::isalpha(static_cast<unsigned char>(path[0])) != 0;
}

}  // namespace

std::string native_path(const std::string& windows_path) {
  std::string rest = windows_path;
  std::string prefix;
  if (has_drive_prefix(rest)) {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    prefix = root_directory() + "/drives/" + letter;
    rest = rest.substr(2);
    // "C:x" is relative to the drive's root here: there is no current directory per drive.
    if (!rest.empty() && rest[0] != '\\' && rest[0] != '/') prefix += '/';
  }
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return prefix + rest;
}

}  // namespace trelmon::platform
