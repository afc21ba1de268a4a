// setupfinish: run once after the product is copied; records the installation
// directory in the registry and creates the product's log directory.
#include <cstdio>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "product_key.h"

using namespace trelmon::platform;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRegistryFailed = 1;
constexpr int kExitUsage = 2;

// The directory as stored: every backslash becomes a slash, nothing else changes
// (a trailing separator stays).
std::string withSlashes(std::string dir) {
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  return dir;
}

int registryFailed(long rc) {
  std::printf("Failed to update registry rc=%ld\n", rc);
  return kExitRegistryFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("Invalid number of arguments\n");
    std::printf("Usage: setupfinish.exe <INSTALL_DIR>\n");
    return kExitUsage;
  }
  const std::string dir = withSlashes(argv[1]);
  // An empty directory would record nothing usable and put the log directory at the
  // top of the drive.
  if (dir.empty()) {
    std::printf("Invalid installation directory\n");
    std::printf("Usage: setupfinish.exe <INSTALL_DIR>\n");
    return kExitUsage;
  }

  // The log directory is a convenience for the plug-in's logger: the registration
  // goes on without it.
  const std::string logDir = dir + "/log";
  if (!make_directories(native_path(logDir))) {
    std::fprintf(stderr, "setupfinish: cannot create the log directory %s\n", logDir.c_str());
  }

  RegistryKey* key = nullptr;
  long rc = registry_create_key(nullptr, trelmon::tools::kProductRegistryKey, &key);
  if (rc != kRegistryOk) return registryFailed(rc);
  rc = registry_set_string(key, trelmon::tools::kInstallDirValue, dir, kRegString);
  registry_close_key(key);
  if (rc != kRegistryOk) return registryFailed(rc);
  std::printf("Sucessfully updated registry\n");
  return kExitOk;
}
