// Where the plug-in is installed, as recorded in the registry.
#pragma once
#include <string>

namespace trelmon::domains::mb::userexit {

// Registry key (under HKEY_LOCAL_MACHINE) and value that hold the directory.
inline constexpr const char* kProductRegistryKey =
    "SOFTWARE\\Orvik\\Halden\\Quorel\\Sarnet Message Broker";
inline constexpr const char* kInstallDirValue = "InstallDir";

// The installation directory, or "" when the key or value is missing or the value
// is not a NUL-terminated string of at least one character.
std::string readInstallDir();

}  // namespace trelmon::domains::mb::userexit
