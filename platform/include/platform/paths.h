// Turns the Windows-style paths that the system's logic produces into native paths.
#pragma once
#include <string>
#include "platform/api.h"

namespace trelmon::platform {

// Backslashes become slashes; a drive prefix "X:" maps to "<root>/drives/X" (the
// letter upper-cased, as drives are case-insensitive) and the rest of a drive path
// is resolved as Windows does: "." and ".." lexically, never above the drive's root
// ("D:\..\x" is "D:\x"). A leading separator stays absolute (native) and the
// path is kept as written; anything else stays relative.
TRELMON_PLATFORM_API std::string native_path(const std::string& windows_path);

}  // namespace trelmon::platform
