// The HKEY_LOCAL_MACHINE store: one directory per key, one file per value.
//
// Layout under the platform root:
//
//   <root>/registry/HKLM/        the HKEY_LOCAL_MACHINE key itself
//     k.<enc>/                   a subkey
//       .name                    the subkey's name as first created (plain text)
//     v.<enc>                    a value
//
// <enc> is the name in ASCII lower case with every byte outside [a-z0-9_-] written
// as "%XX" (upper-case hex); the empty value name (the default value) is "@". So
// lookups ignore case while .name and the value header keep the original spelling.
// Entries with any further "." and entries starting with "." (the temporaries of
// atomic writes) are not keys or values. A missing or mismatching .name falls back
// to the decoded <enc>.
//
// Value file, all numbers little-endian 32-bit:
//
//   offset 0   "TRVALUE1"      magic
//          8   type            1 string, 2 expandable string, 4 number
//         12   N               length of the name
//         16   D               length of the data
//         20   check           FNV-1a over bytes 8..19, the name and the data
//         24   name (N bytes), then data (D bytes); the file ends right there
//
// A value file is replaced as a whole (temporary file ".v.<enc>.tmp.*", sync, rename),
// so readers see the old value or the new one. A file that is short, long, fails its
// check, carries an unknown type, a number whose size is not 4 or more data than a value
// holds reads as absent, and so does anything that is not a regular file or is larger
// than a value can be (a pipe left in its place would block a reader; a huge file would
// be read into memory whole).
//
// Everything this store creates is readable only by its owner: directories 0700 from
// <root>/registry down, files 0600. A file that is already there keeps its mode.
#include "platform/registry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/root.h"

#include "names_internal.h"

namespace trelmon::platform {

struct RegistryKey {
  std::string directory;  // native directory of the key
  std::string path;       // below HKEY_LOCAL_MACHINE, as the caller spelled it
  RegistryAccess access;
};

namespace {

constexpr char kMagic[8] = {'T', 'R', 'V', 'A', 'L', 'U', 'E', '1'};
constexpr size_t kHeaderSize = 24;
constexpr size_t kMaxRegistryName = 250;    // leaves room for the prefix in a 255-byte file name
// Largest stored value file: header, the longest name and the most data a value holds.
constexpr size_t kMaxValueFile = kHeaderSize + kMaxRegistryName + kRegistryMaxData;
constexpr long kRegistryIoFailed = 1016;    // ERROR_REGISTRY_IO_FAILED
// Longest key directory: a value file name (up to 255 bytes) must still fit a path.
constexpr size_t kMaxKeyDirectory = 4095 - 1 - 255;

std::string hklmDirectory() { return root_directory() + "/registry/HKLM"; }

// Makes a key's directory and the missing ones above it, owner-only from the
// registry's own directory down.
bool makeKeyDirectory(const std::string& directory) {
  std::string root = root_directory();
  if (directory.compare(0, root.size(), root) != 0) return make_directories(directory);
  return make_owner_only_directories(root, directory);
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// "@" for the default value; empty when the name cannot be stored (too long).
std::string encodeName(const std::string& name) {
  if (name.empty()) return "@";
  return internal::encode_name(name, true, kMaxRegistryName);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool decodeName(const std::string& encoded, std::string& name) {
  name.clear();
  if (encoded == "@") return true;
  if (encoded.empty()) return false;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      name += encoded[i];
      continue;
    }
    if (i + 2 >= encoded.size()) return false;
    int high = hexDigit(encoded[i + 1]);
    int low = hexDigit(encoded[i + 2]);
    if (high < 0 || low < 0) return false;
    name += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

std::string joinPath(const std::string& base, const std::string& part) {
  return base.empty() ? part : base + "\\" + part;
}

uint32_t readU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void appendU32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

uint32_t fnv1a(uint32_t hash, const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 16777619u;
  }
  return hash;
}

bool knownType(uint32_t type) {
  return type == kRegString || type == kRegExpandString || type == kRegDword;
}

struct StoredValue {
  uint32_t type = 0;
  std::string name;
  std::string data;
};

std::string serialise(uint32_t type, const std::string& name, const char* data, uint32_t size) {
  std::string header;
  appendU32(header, type);
  appendU32(header, static_cast<uint32_t>(name.size()));
  appendU32(header, size);
  uint32_t check = fnv1a(2166136261u, header.data(), header.size());
  check = fnv1a(check, name.data(), name.size());
  check = fnv1a(check, data, size);
  std::string out(kMagic, sizeof kMagic);
  out += header;
  appendU32(out, check);
  out += name;
  out.append(data, size);
  return out;
}

// False for anything but a whole, intact value of a known type.
bool parse(const std::string& file, StoredValue& value) {
  if (file.size() < kHeaderSize || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) {
    return false;
  }
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(file.data());
  uint32_t type = readU32(bytes + 8);
  uint64_t nameSize = readU32(bytes + 12);
  uint64_t dataSize = readU32(bytes + 16);
  if (kHeaderSize + nameSize + dataSize != file.size()) return false;
  uint32_t check = fnv1a(2166136261u, file.data() + 8, 12);
  check = fnv1a(check, file.data() + kHeaderSize, static_cast<size_t>(nameSize + dataSize));
  if (check != readU32(bytes + 20)) return false;
  if (!knownType(type) || (type == kRegDword && dataSize != 4) || dataSize > kRegistryMaxData) {
    return false;
  }
  value.type = type;
  value.name = file.substr(kHeaderSize, static_cast<size_t>(nameSize));
  value.data = file.substr(kHeaderSize + static_cast<size_t>(nameSize));
  return true;
}

bool readValue(const RegistryKey* key, const std::string& name, StoredValue& value) {
  std::string encoded = encodeName(name);
  if (encoded.empty()) return false;
  std::string content;
  if (!read_regular_file(key->directory + "/v." + encoded, kMaxValueFile, content)) return false;
  return parse(content, value) && lowered(value.name) == lowered(name);
}

// Directory entries "<prefix><enc>" (no further "."), sorted by decoded lower-case name.
std::vector<std::pair<std::string, std::string>> listEntries(const std::string& directory,
                                                             char prefix, bool wantDirectory) {
  std::vector<std::pair<std::string, std::string>> found;  // decoded name, entry
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return found;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string file = entry->d_name;
    if (file.size() < 3 || file[0] != prefix || file[1] != '.') continue;
    std::string encoded = file.substr(2);
    if (encoded.find('.') != std::string::npos) continue;
    std::string decoded;
    if (!decodeName(encoded, decoded) || encodeName(decoded) != encoded) continue;
    // A key's name is never empty and never holds the path separator: such an entry
    // could not be opened by the name it would be listed under.
    if (wantDirectory && (decoded.empty() || decoded.find('\\') != std::string::npos)) continue;
    struct stat info {};
    if (::stat((directory + "/" + file).c_str(), &info) != 0) continue;
    if (wantDirectory != S_ISDIR(info.st_mode)) continue;
    found.emplace_back(decoded, file);
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

std::string keyRootDirectory(const RegistryKey* parent) {
  return parent != nullptr ? parent->directory : hklmDirectory();
}

bool keyGone(const RegistryKey* key) {
  return key != nullptr && !is_directory(key->directory) &&
         key->directory != hklmDirectory();
}

long resolve(const RegistryKey* parent, const std::string& path, bool create,
             std::string& directory, std::string& display) {
  directory = keyRootDirectory(parent);
  display = parent != nullptr ? parent->path : "";
  std::vector<std::string> parts = splitPath(path);
  if (create) {
    // Every name is checked before anything is made: a refused path leaves nothing behind.
    size_t length = directory.size();
    for (const std::string& part : parts) {
      std::string encoded = encodeName(part);
      if (encoded.empty()) return kRegistryInvalidParameter;
      length += 3 + encoded.size();
    }
    if (length > kMaxKeyDirectory) return kRegistryInvalidParameter;
    if (keyGone(parent)) return kRegistryKeyDeleted;
    if (!makeKeyDirectory(directory)) return kRegistryAccessDenied;
  }
  for (const std::string& part : parts) {
    std::string encoded = encodeName(part);
    if (encoded.empty()) return create ? kRegistryInvalidParameter : kRegistryNotFound;
    directory += "/k." + encoded;
    display = joinPath(display, part);
    if (is_directory(directory)) continue;
    if (!create) return kRegistryNotFound;
    if (!makeKeyDirectory(directory)) {
      return (errno == EACCES || errno == EPERM || errno == EROFS) ? kRegistryAccessDenied
                                                                    : kRegistryIoFailed;
    }
    std::string nameFile = directory + "/.name";
    if (!file_exists(nameFile)) write_file_atomically(nameFile, part, NewFileAccess::owner_only);
  }
  return kRegistryOk;
}

// Replaces the value file "v.<enc>" of the key's directory as a whole.
bool writeValueFile(const RegistryKey* key, const std::string& encoded, const std::string& content) {
  return write_file_atomically(key->directory + "/v." + encoded, content, NewFileAccess::owner_only);
}

long writeFailure(const RegistryKey* key) {
  if (keyGone(key)) return kRegistryKeyDeleted;
  if (::access(key->directory.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS)) {
    return kRegistryAccessDenied;
  }
  return kRegistryIoFailed;
}

long deleteResolved(const std::string& directory, bool tree) {
  if (!tree && !listEntries(directory, 'k', true).empty()) return kRegistryAccessDenied;
  return remove_tree(directory) ? kRegistryOk : kRegistryAccessDenied;
}

}  // namespace

long registry_open_key(const RegistryKey* parent, const std::string& path, RegistryAccess access,
                       RegistryKey** key) {
  if (key == nullptr) return kRegistryInvalidParameter;
  *key = nullptr;
  if (keyGone(parent)) return kRegistryKeyDeleted;
  std::string directory;
  std::string display;
  long rc = resolve(parent, path, false, directory, display);
  if (rc != kRegistryOk) return rc;
  *key = new RegistryKey{directory, display, access};
  return kRegistryOk;
}

long registry_create_key(const RegistryKey* parent, const std::string& path, RegistryKey** key) {
  if (key == nullptr) return kRegistryInvalidParameter;
  *key = nullptr;
  if (parent != nullptr && parent->access != RegistryAccess::write && !splitPath(path).empty()) {
    return kRegistryAccessDenied;
  }
  std::string directory;
  std::string display;
  long rc = resolve(parent, path, true, directory, display);
  if (rc != kRegistryOk) return rc;
  *key = new RegistryKey{directory, display, RegistryAccess::write};
  return kRegistryOk;
}

void registry_close_key(RegistryKey* key) { delete key; }

long registry_query_value(const RegistryKey* key, const std::string& name, uint32_t* type,
                          void* data, uint32_t* size) {
  if (key == nullptr || (data != nullptr && size == nullptr)) return kRegistryInvalidParameter;
  StoredValue value;
  if (!readValue(key, name, value)) return kRegistryNotFound;
  if (type != nullptr) *type = value.type;
  uint32_t needed = static_cast<uint32_t>(value.data.size());
  if (size == nullptr) return kRegistryOk;
  if (data == nullptr) {
    *size = needed;
    return kRegistryOk;
  }
  if (*size < needed) {
    *size = needed;
    return kRegistryMoreData;
  }
  std::memcpy(data, value.data.data(), needed);
  *size = needed;
  return kRegistryOk;
}

long registry_set_value(const RegistryKey* key, const std::string& name, uint32_t type,
                        const void* data, uint32_t size) {
  if (key == nullptr || !knownType(type) || (type == kRegDword && size != 4) ||
      (data == nullptr && size != 0) || size > kRegistryMaxData) {
    return kRegistryInvalidParameter;
  }
  if (key->access != RegistryAccess::write) return kRegistryAccessDenied;
  std::string encoded = encodeName(name);
  if (encoded.empty()) return kRegistryInvalidParameter;
  if (keyGone(key)) return kRegistryKeyDeleted;
  if (key->directory == hklmDirectory()) makeKeyDirectory(key->directory);
  std::string content = serialise(type, name, static_cast<const char*>(data), size);
  if (!writeValueFile(key, encoded, content)) return writeFailure(key);
  return kRegistryOk;
}

long registry_set_string(const RegistryKey* key, const std::string& name, const std::string& text,
                         uint32_t type) {
  if (type != kRegString && type != kRegExpandString) return kRegistryInvalidParameter;
  return registry_set_value(key, name, type, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

long registry_set_dword(const RegistryKey* key, const std::string& name, uint32_t number) {
  unsigned char bytes[4] = {static_cast<unsigned char>(number & 0xFF),
                            static_cast<unsigned char>((number >> 8) & 0xFF),
                            static_cast<unsigned char>((number >> 16) & 0xFF),
                            static_cast<unsigned char>((number >> 24) & 0xFF)};
  return registry_set_value(key, name, kRegDword, bytes, 4);
}

long registry_query_string(const RegistryKey* key, const std::string& name, std::string& text,
                           uint32_t* type) {
  if (key == nullptr) return kRegistryInvalidParameter;
  StoredValue value;
  if (!readValue(key, name, value)) return kRegistryNotFound;
  if (type != nullptr) *type = value.type;
  if (value.type == kRegDword) return kRegistryInvalidParameter;
  text = value.data.substr(0, value.data.find('\0'));
  return kRegistryOk;
}

std::string registry_read_whole_string(const std::string& path, const std::string& name) {
  RegistryKey* key = nullptr;
  if (registry_open_key(nullptr, path, RegistryAccess::read, &key) != kRegistryOk) return "";
  std::string text;
  try {
    StoredValue value;
    if (readValue(key, name, value) &&
        (value.type == kRegString || value.type == kRegExpandString) &&
        value.data.size() >= 2 && value.data.back() == '\0') {
      text = value.data.substr(0, value.data.find('\0'));
    }
  } catch (const std::bad_alloc&) {
    text.clear();  // memory short: as if there were no value
  }
  registry_close_key(key);
  return text;
}

long registry_enum_subkey(const RegistryKey* key, uint32_t index, std::string& name) {
  if (key == nullptr) return kRegistryInvalidParameter;
  auto entries = listEntries(key->directory, 'k', true);
  if (index >= entries.size()) return kRegistryNoMoreItems;
  const auto& entry = entries[index];
  std::string stored;
  if (read_regular_file(key->directory + "/" + entry.second + "/.name", kMaxRegistryName, stored) &&
      lowered(stored) == entry.first) {
    name = stored;
  } else {
    name = entry.first;
  }
  return kRegistryOk;
}

long registry_enum_value(const RegistryKey* key, uint32_t index, std::string& name) {
  if (key == nullptr) return kRegistryInvalidParameter;
  uint32_t seen = 0;
  for (const auto& entry : listEntries(key->directory, 'v', false)) {
    std::string content;
    StoredValue value;
    if (!read_regular_file(key->directory + "/" + entry.second, kMaxValueFile, content) ||
        !parse(content, value) ||
        lowered(value.name) != entry.first) {
      continue;  // damaged: as if absent
    }
    if (seen++ == index) {
      name = value.name;
      return kRegistryOk;
    }
  }
  return kRegistryNoMoreItems;
}

long registry_delete_value(const RegistryKey* key, const std::string& name) {
  if (key == nullptr) return kRegistryInvalidParameter;
  if (key->access != RegistryAccess::write) return kRegistryAccessDenied;
  std::string encoded = encodeName(name);
  if (encoded.empty()) return kRegistryNotFound;
  if (::unlink((key->directory + "/v." + encoded).c_str()) == 0) return kRegistryOk;
  return errno == ENOENT ? kRegistryNotFound : kRegistryAccessDenied;
}

long registry_delete_key(const RegistryKey* key, const std::string& subkey) {
  if (splitPath(subkey).empty()) return kRegistryInvalidParameter;
  if (key != nullptr && key->access != RegistryAccess::write) return kRegistryAccessDenied;
  std::string directory;
  std::string display;
  long rc = resolve(key, subkey, false, directory, display);
  if (rc != kRegistryOk) return rc;
  return deleteResolved(directory, false);
}

long registry_delete_tree(const RegistryKey* key, const std::string& subkey) {
  if (splitPath(subkey).empty()) return kRegistryInvalidParameter;
  if (key != nullptr && key->access != RegistryAccess::write) return kRegistryAccessDenied;
  std::string directory;
  std::string display;
  long rc = resolve(key, subkey, false, directory, display);
  if (rc != kRegistryOk) return rc;
  return deleteResolved(directory, true);
}

bool registry_name_fits(const std::string& name) { return !encodeName(name).empty(); }

long registry_value_state(const RegistryKey* key, const std::string& name) {
  if (key == nullptr) return kRegistryInvalidParameter;
  std::string encoded = encodeName(name);
  if (encoded.empty()) return kRegistryNotFound;
  std::string file = key->directory + "/v." + encoded;
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return kRegistryNotFound;
  StoredValue value;
  return readValue(key, name, value) ? kRegistryOk : kRegistryCorrupt;
}

std::vector<std::string> registry_damaged_values(const RegistryKey* key) {
  std::vector<std::string> damaged;
  if (key == nullptr) return damaged;
  for (const auto& entry : listEntries(key->directory, 'v', false)) {
    std::string content;
    StoredValue value;
    if (!read_regular_file(key->directory + "/" + entry.second, kMaxValueFile, content) ||
        !parse(content, value) ||
        lowered(value.name) != entry.first) {
      damaged.push_back(entry.first);
    }
  }
  return damaged;
}

std::string registry_key_path(const RegistryKey* key) { return key != nullptr ? key->path : ""; }

}  // namespace trelmon::platform
