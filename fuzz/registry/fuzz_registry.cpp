// Feeds arbitrary bytes as a stored value file and queries it through the store.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"

using namespace trelmon::platform;

namespace {

// A private root with the key SOFTWARE\Fuzz, made once.
RegistryKey* fuzzKey(std::string& valueFile) {
  static RegistryKey* key = nullptr;
  static std::string file;
  if (key == nullptr) {
    char pattern[] = "/tmp/fuzz-registry-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    ::setenv("TRELMON_ROOT", pattern, 1);
    if (registry_create_key(nullptr, "SOFTWARE\\Fuzz", &key) != kRegistryOk) std::abort();
    file = std::string(pattern) + "/registry/HKLM/k.software/k.fuzz/v.value";
  }
  valueFile = file;
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string valueFile;
  RegistryKey* key = fuzzKey(valueFile);
  FILE* file = std::fopen(valueFile.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  uint32_t type = 0;
  uint32_t needed = 0;
  long rc = registry_query_value(key, "Value", &type, nullptr, &needed);
  if (rc == kRegistryNotFound) return 0;
  if (rc != kRegistryOk) std::abort();
  if (type != kRegString && type != kRegExpandString && type != kRegDword) std::abort();
  if (type == kRegDword && needed != 4) std::abort();
  if (needed + 24 > size) std::abort();  // never more data than the file holds
  std::vector<char> buffer(needed + 1, 0);
  uint32_t capacity = needed;
  if (registry_query_value(key, "VALUE", &type, buffer.data(), &capacity) != kRegistryOk ||
      capacity != needed) {
    std::abort();
  }
  std::string name;
  if (registry_enum_value(key, 0, name) != kRegistryOk || strcasecmp(name.c_str(), "value") != 0) {
    std::abort();
  }
  return 0;
}
