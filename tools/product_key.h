// Where the product records its installation directory: setupfinish writes it,
// detect and the plug-in read it.
#pragma once

namespace trelmon::tools {

// Key under HKEY_LOCAL_MACHINE and its string value.
inline constexpr const char* kProductRegistryKey =
    "SOFTWARE\\Orvik\\Halden\\Quorel\\Sarnet Message Broker";
inline constexpr const char* kInstallDirValue = "InstallDir";

}  // namespace trelmon::tools
