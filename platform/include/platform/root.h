// The one directory under which all machine-wide state of the platform layer lives.
#pragma once
#include <string>
#include "platform/api.h"

namespace trelmon::platform {

// Name of the environment variable that chooses the root directory.
inline constexpr const char* kRootEnvironmentVariable = "TRELMON_ROOT";
// Root used when the variable is unset or empty.
inline constexpr const char* kDefaultRoot = "/var/lib/trelmon";

// The root directory, read from the environment on every call (no trailing slash).
TRELMON_PLATFORM_API std::string root_directory();

}  // namespace trelmon::platform
