// detect: suggests the product's installation directory to the installer front end
// as one SETVAR tag (no line end after it): the registered directory, else one under
// the monitoring framework's home, else the default one on the system drive.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "product_key.h"

using namespace trelmon::platform;

namespace {

constexpr uint32_t kFirstBufferSize = 256;
constexpr uint32_t kLargestBufferSize = 1u << 30;  // a larger "size needed" is not a path

// The registered directory exactly as stored, or "" when there is none: key or value
// missing, not a string, not terminated, or empty.
std::string registeredDirectory() {
  RegistryKey* key = nullptr;
  if (registry_open_key(nullptr, trelmon::tools::kProductRegistryKey, RegistryAccess::read,
                        &key) != kRegistryOk) {
    return "";
  }
  std::vector<char> buffer;
  uint32_t capacity = kFirstBufferSize;
  uint32_t type = 0;
  uint32_t size = 0;
  long rc = kRegistryMoreData;
  try {
    while (rc == kRegistryMoreData && capacity <= kLargestBufferSize) {
      buffer.assign(capacity, 0);
      size = capacity;
      rc = registry_query_value(key, trelmon::tools::kInstallDirValue, &type, buffer.data(), &size);
      capacity *= 2;
    }
  } catch (const std::bad_alloc&) {
    rc = kRegistryMoreData;  // could not grow the buffer: as if there were no value
  }
  registry_close_key(key);
  if (rc != kRegistryOk || (type != kRegString && type != kRegExpandString) || size < 2 ||
      buffer[size - 1] != '\0') {
    return "";
  }
  return buffer.data();  // up to the first NUL
}

// A variable set to the empty string counts as unset, as Windows cannot hold one.
const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::string suggestion() {
  std::string dir = registeredDirectory();
  if (!dir.empty()) return dir;
  if (const char* home = environment("FERRIN_HOME")) {
    dir = home;
    for (char& c : dir) {
      if (c == '\\') c = '/';
    }
    return dir + "/KELDA/qzr/hub";
  }
  const char* drive = environment("SystemDrive");
  return std::string(drive != nullptr ? drive : "C:") + "/Orvik/Tovra/KELDA/qzr/hub";
}

}  // namespace

int main() {
  const std::string dir = suggestion();
  std::fputs("<SETVAR var=installdir value=\"?", stdout);
  std::fputs(dir.c_str(), stdout);
  std::fputs("\">", stdout);
  // The front end reads the tag through a pipe; a tag that did not reach it is a failure.
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
