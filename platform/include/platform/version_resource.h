// Version resources: a record embedded in an executable we build, read back from any file.
//
// The record lives in the ELF section ".trelver" as text: the line "TRVERSION1",
// then one "sub-block=value" line per entry, named as Windows names them:
//   \VarFileInfo\Translation=040904b0        language and code page pairs, blank-separated
//   \StringFileInfo\040904b0\ProductVersion=7.1.0
#pragma once
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/api.h"

// Embeds a version resource with one translation (eight hex digits, language then
// code page, e.g. "040904b0") and its ProductVersion; both must be string literals.
#define TRELMON_VERSION_RESOURCE(translation, product_version)                            \
  __attribute__((section(".trelver"), used)) static const char trelmon_version_resource[] = \
      "TRVERSION1\n"                                                                        \
      "\\VarFileInfo\\Translation=" translation "\n"                                        \
      "\\StringFileInfo\\" translation "\\ProductVersion=" product_version "\n"

namespace trelmon::platform {

inline constexpr size_t kVersionResourceMax = 65536;  // a larger section is not a resource

// The entries of one file's resource.
struct VersionInfo {
  std::vector<std::pair<std::string, std::string>> entries;  // sub-block, value
};

// Reads the resource of the file at a native path; false when the file cannot be
// read or holds none (not ELF, no section, a damaged record).
TRELMON_PLATFORM_API bool version_info_read(const std::string& path, VersionInfo& info);
// The language and code page pairs of "\VarFileInfo\Translation", in order.
TRELMON_PLATFORM_API std::vector<std::pair<uint16_t, uint16_t>> version_translations(
    const VersionInfo& info);
// The value of a sub-block such as "\StringFileInfo\040904b0\ProductVersion"
// (compared without regard to case); false when absent.
TRELMON_PLATFORM_API bool version_query_string(const VersionInfo& info, const std::string& sub_block,
                                               std::string& value);

}  // namespace trelmon::platform
