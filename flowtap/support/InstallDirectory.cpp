// Reads the installation directory from the registry.
#include "support/InstallDirectory.h"

#include "platform/registry.h"

namespace trelmon::domains::mb::userexit {

std::string readInstallDir() {
  return trelmon::platform::registry_read_whole_string(kProductRegistryKey, kInstallDirValue);
}

}  // namespace trelmon::domains::mb::userexit
