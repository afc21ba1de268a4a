// The registry store reading what another process or a damaged disk left under its
// root. Each input builds the key SOFTWARE\Fuzz anew: values and subkeys made through
// the store, then damage done to their files and directories (bytes overwritten,
// forged records with a valid check, truncation, pipes, directories or symbolic
// links in a file's place, stray entries of any name). Then the key is enumerated,
// queried and written through the store, and what it answers must hold together:
// every value it lists reads back whole, every subkey it lists opens.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/registry.h"

using namespace trelmon::platform;

namespace {

const char* const kKeyPath = "SOFTWARE\\Fuzz";

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "registry fuzz: %s\n", what);
    std::abort();
  }
}

// The directory of SOFTWARE\Fuzz in a private root, made once.
const std::string& keyDirectory() {
  static const std::string directory = [] {
    // In memory where the machine has it: every write of the store syncs.
    char pattern[] = "/dev/shm/fuzz-registry-XXXXXX";
    if (::access("/dev/shm", W_OK) != 0) std::snprintf(pattern, sizeof pattern, "/tmp/fuzz-registry-XXXXXX");
    check(::mkdtemp(pattern) != nullptr, "no temporary root");
    ::setenv("TRELMON_ROOT", pattern, 1);
    return std::string(pattern) + "/registry/HKLM/k.software/k.fuzz";
  }();
  return directory;
}

// A file name from fuzz bytes: "/" and NUL cannot be in one.
std::string fileName(std::string name) {
  std::replace(name.begin(), name.end(), '/', '%');
  std::replace(name.begin(), name.end(), '\0', '%');
  if (name.empty() || name == "." || name == "..") name = "x";
  return name.substr(0, 255);
}

std::string u32(uint32_t v) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
  return out;
}

// A value record with a valid check, whatever its fields say.
std::string forgedRecord(uint32_t type, const std::string& name, const std::string& data) {
  std::string header = u32(type) + u32(static_cast<uint32_t>(name.size())) +
                       u32(static_cast<uint32_t>(data.size()));
  uint32_t hash = 2166136261u;
  for (char c : header + name + data) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return "TRVALUE1" + header + u32(hash) + name + data;
}

// Puts a file with content in path's place, whatever was there (a pipe would block).
void writeRaw(const std::string& path, const std::string& content) {
  remove_tree(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, content.data(), content.size());
  ::close(fd);
}

// Everything below the key's directory, two levels deep, sorted.
std::vector<std::string> entries(const std::string& directory, int depth = 0) {
  std::vector<std::string> found;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return found;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    found.push_back(directory + "/" + name);
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  if (depth == 0) {
    size_t top = found.size();
    for (size_t i = 0; i < top; ++i) {
      struct stat info {};
      if (::lstat(found[i].c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        auto inner = entries(found[i], 1);
        found.insert(found.end(), inner.begin(), inner.end());
      }
    }
  }
  return found;
}

void makeThroughTheStore(FuzzedDataProvider& in, RegistryKey* key) {
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    std::string name = in.ConsumeRandomLengthString(40);
    std::string data = in.ConsumeRandomLengthString(64);
    uint32_t type = in.PickValueInArray({kRegString, kRegExpandString, kRegDword});
    if (type == kRegDword) data.resize(4);
    registry_set_value(key, name, type, data.data(), static_cast<uint32_t>(data.size()));
  }
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    RegistryKey* child = nullptr;
    if (registry_create_key(key, in.ConsumeRandomLengthString(40), &child) == kRegistryOk) {
      registry_set_string(child, in.ConsumeRandomLengthString(20), in.ConsumeRandomLengthString(20));
      registry_close_key(child);
    }
  }
}

void damage(FuzzedDataProvider& in, const std::string& directory) {
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0 && in.remaining_bytes() > 0; --n) {
    std::vector<std::string> found = entries(directory);
    std::string target = found.empty() ? directory + "/v.x"
                                       : found[in.ConsumeIntegralInRange<size_t>(0, found.size() - 1)];
    std::string content;
    read_regular_file(target, 1 << 16, content);  // never blocks on a pipe
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0:
        writeRaw(target, in.ConsumeRandomLengthString(512));
        break;
      case 1: {
        uint32_t type = in.ConsumeIntegral<uint32_t>();
        std::string name = in.ConsumeRandomLengthString(40);
        writeRaw(target, forgedRecord(type, name, in.ConsumeRandomLengthString(64)));
        break;
      }
      case 2:
        if (!content.empty()) {
          content[in.ConsumeIntegralInRange<size_t>(0, content.size() - 1)] ^= in.ConsumeIntegral<char>();
        }
        writeRaw(target, content);
        break;
      case 3:
        writeRaw(target, content.substr(0, in.ConsumeIntegralInRange<size_t>(0, content.size())));
        break;
      case 4:
        remove_tree(target);
        ::mkfifo(target.c_str(), 0600);
        break;
      case 5:
        remove_tree(target);
        ::mkdir(target.c_str(), 0700);
        break;
      case 6: {
        remove_tree(target);
        std::string to = found.empty() ? target : found[in.ConsumeIntegralInRange<size_t>(0, found.size() - 1)];
        (void)!::symlink(to.c_str(), target.c_str());  // to itself: a loop
        break;
      }
      default: {
        std::string stray = directory + "/" + fileName(in.ConsumeRandomLengthString(60));
        if (in.ConsumeBool()) {
          ::mkdir(stray.c_str(), 0700);
          writeRaw(stray + "/.name", in.ConsumeRandomLengthString(60));
        } else {
          writeRaw(stray, in.ConsumeRandomLengthString(256));
        }
      }
    }
  }
}

// Every listed value reads back whole, with the size a query reports.
void readValues(RegistryKey* key) {
  std::string name;
  for (uint32_t i = 0; i < 64 && registry_enum_value(key, i, name) == kRegistryOk; ++i) {
    uint32_t type = 0;
    uint32_t size = 0;
    check(registry_query_value(key, name, &type, nullptr, &size) == kRegistryOk, "listed value unreadable");
    check(size <= kRegistryMaxData, "value larger than a value can be");
    check(type != kRegDword || size == 4, "number not 4 bytes");
    check(registry_value_state(key, name) == kRegistryOk, "listed value damaged");
    std::vector<char> buffer(size);
    uint32_t capacity = size;
    uint32_t again = 0;
    check(registry_query_value(key, name, &again, buffer.data(), &capacity) == kRegistryOk &&
              capacity == size && again == type,
          "value changed between two reads");
    if (size > 0) {
      capacity = size - 1;
      check(registry_query_value(key, name, nullptr, buffer.data(), &capacity) == kRegistryMoreData &&
                capacity == size,
            "small buffer not answered with the size needed");
    }
    std::string text;
    registry_query_string(key, name, text);
    registry_read_whole_string(registry_key_path(key), name);
  }
  registry_damaged_values(key);
}

void readTree(RegistryKey* key, int depth) {
  readValues(key);
  std::string name;
  for (uint32_t i = 0; i < 64 && registry_enum_subkey(key, i, name) == kRegistryOk; ++i) {
    check(!name.empty(), "listed subkey without a name");
    RegistryKey* child = nullptr;
    check(registry_open_key(key, name, RegistryAccess::read, &child) == kRegistryOk, "listed subkey does not open");
    if (depth < 2) readTree(child, depth + 1);
    registry_close_key(child);
  }
}

// A value written over the damage reads back as written.
void writeOver(FuzzedDataProvider& in, RegistryKey* key) {
  std::string name = in.ConsumeRandomLengthString(40);
  std::string data = in.ConsumeRemainingBytesAsString();
  if (registry_set_value(key, name, kRegString, data.data(), static_cast<uint32_t>(data.size())) != kRegistryOk) {
    return;  // e.g. a directory where the value's file goes
  }
  std::vector<char> buffer(data.size() + 1);
  uint32_t size = static_cast<uint32_t>(buffer.size());
  check(registry_query_value(key, name, nullptr, buffer.data(), &size) == kRegistryOk && size == data.size() &&
            std::equal(data.begin(), data.end(), buffer.begin()),
        "written value does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& directory = keyDirectory();
  remove_tree(directory);
  RegistryKey* key = nullptr;
  check(registry_create_key(nullptr, kKeyPath, &key) == kRegistryOk, "cannot make the key");
  FuzzedDataProvider in(data, size);
  makeThroughTheStore(in, key);
  damage(in, directory);
  readTree(key, 0);
  writeOver(in, key);
  registry_delete_tree(nullptr, kKeyPath);
  registry_close_key(key);
  return 0;
}
