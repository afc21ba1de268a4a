// setupfinish: run once after the product is copied; records the installation
// directory in the registry and creates the product's log directory.
#include <cctype>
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

int usageError(const char* complaint) {
  std::printf("%s\n", complaint);
  std::printf("Usage: setupfinish.exe <INSTALL_DIR>\n");
  return kExitUsage;
}

// An installation directory is a full path: native ("/opt/x"), rooted ("\\x") or
// with a drive ("E:\\x", "E:/x"). A relative one would be resolved differently by
// every program that reads it back.
bool isAbsoluteDirectory(const std::string& dir) {
  if (!dir.empty() && (dir[0] == '/' || dir[0] == '\\')) return true;
  return dir.size() >= 3 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':' &&
         (dir[2] == '\\' || dir[2] == '/');
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usageError("Invalid number of arguments");
  const std::string given = argv[1];
  // An option (setupfinish takes none) is never a directory to record.
  if (!given.empty() && given[0] == '-') return usageError("Invalid installation directory");
  // An empty directory would record nothing usable and put the log directory at the
  // top of the drive.
  if (!isAbsoluteDirectory(given)) return usageError("Invalid installation directory");
  const std::string dir = withSlashes(given);

  // The plug-in's logger writes into the log directory. Without it the plug-in still
  // tracks, so the installation is registered all the same; the operator is told.
  const std::string logDir = dir + "/log";
  if (!make_directories(native_path(logDir)))
    std::fprintf(stderr, "Failed to create the log directory %s\n", logDir.c_str());

  RegistryKey* key = nullptr;
  long rc = registry_create_key(nullptr, trelmon::tools::kProductRegistryKey, &key);
  if (rc != kRegistryOk) return registryFailed(rc);
  rc = registry_set_string(key, trelmon::tools::kInstallDirValue, dir, kRegString);
  registry_close_key(key);
  if (rc != kRegistryOk) return registryFailed(rc);
  std::printf("Sucessfully updated registry\n");
  return kExitOk;
}
