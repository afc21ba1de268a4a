// The version every installer tool reports for --version.
#pragma once
#include <cstdio>

namespace trelmon::tools {

inline constexpr const char* kInstallerToolsVersion = "1.0.0";

// Prints "<tool> <version>" on standard output; the exit code for --version.
inline int print_version(const char* tool) {
  std::printf("%s %s\n", tool, kInstallerToolsVersion);
  return 0;
}

}  // namespace trelmon::tools
