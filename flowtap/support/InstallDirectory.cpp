// Reads the installation directory from the registry.
#include "support/InstallDirectory.h"

#include <cstdint>
#include <new>
#include <vector>

#include "platform/registry.h"

namespace trelmon::domains::mb::userexit {

namespace {

constexpr uint32_t kFirstBufferSize = 256;
constexpr uint32_t kLargestBufferSize = 1u << 30;  // a larger "size needed" is not a path

}  // namespace

std::string readInstallDir() {
  using namespace trelmon::platform;
  RegistryKey* key = nullptr;
  if (registry_open_key(nullptr, kProductRegistryKey, RegistryAccess::read, &key) != kRegistryOk) {
    return "";
  }
  std::string installDir;
  std::vector<char> buffer;
  uint32_t capacity = kFirstBufferSize;
  uint32_t type = 0;
  uint32_t size = 0;
  long rc = kRegistryMoreData;
  try {
    while (rc == kRegistryMoreData && capacity <= kLargestBufferSize) {
      buffer.assign(capacity, 0);
      size = capacity;
      rc = registry_query_value(key, kInstallDirValue, &type, buffer.data(), &size);
      capacity *= 2;
    }
  } catch (const std::bad_alloc&) {
    rc = kRegistryMoreData;  // could not grow the buffer: give up
  }
  if (rc == kRegistryOk && (type == kRegString || type == kRegExpandString) && size >= 2 &&
      buffer[size - 1] == '\0') {
    installDir = buffer.data();
  }
  registry_close_key(key);
  return installDir;
}

}  // namespace trelmon::domains::mb::userexit
