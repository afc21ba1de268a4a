// regtool: lists, reads, writes and deletes keys and values of the HKEY_LOCAL_MACHINE store.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/registry.h"
#include "platform/root.h"
#include "platform/tool_version.h"

using namespace trelmon::platform;

namespace {

// Exit status 1 is kept for a key or value that is not found, so a script can tell that case apart
// from a failure. failure() picks 1 only for kRegistryNotFound and 2 for every other store result.
constexpr int kExitOk = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitError = 2;

// --help prints this text to stdout. stripHive, parseNumber and main are what carry out the rules
// it states.
const char kUsage[] =
    "Usage: regtool COMMAND KEY [ARGUMENTS]\n"
    "Inspect and change the HKEY_LOCAL_MACHINE store kept under TRELMON_ROOT.\n"
    "KEY is written as under HKEY_LOCAL_MACHINE, e.g. SOFTWARE\\Orvik\\Product\n"
    "(a leading HKEY_LOCAL_MACHINE\\ or HKLM\\ is accepted). Names ignore the case of\n"
    "the ASCII letters A-Z; other letters must match exactly.\n"
    "\n"
    "Commands:\n"
    "  list KEY                       print the subkeys (ending in \\) and the values\n"
    "  query KEY VALUE                print the value's data alone on one line\n"
    "  set KEY VALUE --string TEXT    write a string value, creating the key as needed\n"
    "  set KEY VALUE --expand TEXT    write an expandable string value\n"
    "  set KEY VALUE --dword N        write a 32-bit number (decimal or 0x hex)\n"
    "  delete KEY [VALUE]             delete the value, or the key with its values\n"
    "  delete KEY --tree              delete the key with everything below it\n"
    "An empty VALUE (\"\") names the key's default value.\n"
    "\n"
    "Exit status: 0 success, 1 key or value not found, 2 usage or store error (a damaged\n"
    "value, an unusable TRELMON_ROOT, a refused change).\n";

// Writes the problem to stderr and returns kExitError, so callers can use `return usage(...)`. The
// message is built by the caller as a temporary and is used before that temporary ends.
int usage(const char* problem) {
  std::fprintf(stderr, "regtool: %s\nTry 'regtool --help' for more information.\n", problem);
  return kExitError;
}

// Drops a leading hive name, ignoring case, only when it is the whole key or is followed by a
// backslash. For example, "hklm\SOFTWARE\X" becomes "\SOFTWARE\X" with the backslash kept, "HKLM"
// becomes "", and "HKLMX\Y" is returned unchanged.
std::string stripHive(const std::string& key) {
  for (const char* prefix : {"HKEY_LOCAL_MACHINE", "HKLM"}) {
    size_t length = std::strlen(prefix);
    if (key.size() >= length && strncasecmp(key.c_str(), prefix, length) == 0 &&
        (key.size() == length || key[length] == '\\')) {
      return key.substr(length);
    }
  }
  return key;
}

// Gives the type column of list; any type code other than these three shows as REG_UNKNOWN.
const char* typeName(uint32_t type) {
  switch (type) {
    case kRegString: return "REG_SZ";
    case kRegExpandString: return "REG_EXPAND_SZ";
    case kRegDword: return "REG_DWORD";
    default: return "REG_UNKNOWN";
  }
}

// Reads a value and renders its data as text; false when absent.
long render(const RegistryKey* key, const std::string& name, uint32_t& type, std::string& text) {
  // The first call passes no buffer and only learns the size. The buffer then gets one extra
  // zeroed byte, so string data stored without a terminating NUL still ends in one.
  uint32_t size = 0;
  long rc = registry_query_value(key, name, &type, nullptr, &size);
  if (rc != kRegistryOk) return rc;
  std::vector<char> data(size + 1, 0);
  for (;;) {
    // The capacity leaves out the last byte so it stays zero. If another writer enlarged the value
    // between calls, the store answers kRegistryMoreData with the new size and the loop tries
    // again; any other result ends the loop.
    uint32_t capacity = static_cast<uint32_t>(data.size() - 1);
    size = capacity;
    rc = registry_query_value(key, name, &type, data.data(), &size);
    if (rc != kRegistryMoreData) break;
    data.assign(static_cast<size_t>(size) + 1, 0);  // changed meanwhile by another writer
  }
  if (rc != kRegistryOk) return rc;
  // The number is built little-endian from the first four bytes: the bytes 2A 00 00 00 give 42.
  if (type == kRegDword) {
    uint32_t number = static_cast<uint32_t>(static_cast<unsigned char>(data[0])) |
                      static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 8 |
                      static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 16 |
                      static_cast<uint32_t>(static_cast<unsigned char>(data[3])) << 24;
    text = std::to_string(number);
  } else {
    // strlen stops at the first NUL, so everything after an embedded NUL is left out; the extra
    // zero byte keeps the scan inside the buffer.
    text.assign(data.data(), std::strlen(data.data()));  // up to the first NUL
  }
  return kRegistryOk;
}

// What a store result means, in words.
const char* describe(long rc) {
  // Returns words only; failure() still prints the numeric code beside them.
  switch (rc) {
    case kRegistryAccessDenied: return "access denied";
    case kRegistryInvalidParameter:
      return "the name is too long for the store, or the key path too deep";
    case kRegistryCorrupt: return "its file is damaged (or holds a type this store does not keep)";
    case kRegistryKeyDeleted: return "the key was deleted meanwhile";
    case 1016: return "the store could not be read or written";
    default: return "the store failed";
  }
}

// A key path as shown in messages: a very deep one is cut in the middle.
std::string shown(const std::string& path) {
  // Keeps the first 100 and the last 97 characters around "...", so a shortened path is exactly
  // 200 characters; a 250-character path loses its middle 50.
  if (path.size() <= 200) return path;
  return path.substr(0, 100) + "..." + path.substr(path.size() - 97);
}

// action: what was tried ("set value X of key K"); what: the key or value alone.
int failure(long rc, const std::string& action, const std::string& what) {
  // Not-found names only the missing key or value and exits 1. Every other result is reported with
  // the attempted action, its description and the raw code, and exits 2.
  if (rc == kRegistryNotFound) {
    std::fprintf(stderr, "regtool: %s not found\n", shown(what).c_str());
    return kExitNotFound;
  }
  std::fprintf(stderr, "regtool: cannot %s: %s (%ld)\n", shown(action).c_str(), describe(rc), rc);
  return kExitError;
}

// An empty value name is shown as "(Default)", as in list output and the usage text.
std::string valueLabel(const std::string& value, const std::string& path) {
  return "value " + (value.empty() ? std::string("(Default)") : value) + " of key " + path;
}

// The store lives in <root>/registry/HKLM. Empty when usable; otherwise why not. A
// store not made yet is usable when it can be made (writing) or is just empty.
std::string storeProblem(bool writing) {
  // Checks root, root/registry and root/registry/HKLM, outermost first. lastExisting tracks the
  // deepest directory that exists, which is the one a write would have to create into.
  std::string root = root_directory();
  std::string where = "TRELMON_ROOT (" + root + ")";
  std::string lastExisting;
  for (const std::string& directory :
       {root, root + "/registry", root + "/registry/HKLM"}) {
    struct stat info {};
    // Any stat error other than ENOENT makes the store unusable. ENOENT while reading means the
    // store has simply not been made yet, so there is nothing to read and the store counts as
    // usable.
    if (::stat(directory.c_str(), &info) != 0) {
      if (errno == ENOTDIR) return where + ": " + directory + " lies under a file";
      if (errno == EACCES) return where + ": " + directory + " cannot be reached (permission denied)";
      if (errno != ENOENT) return where + ": " + directory + ": " + std::strerror(errno);
      if (!writing) return "";
      if (lastExisting.empty()) {
        // Nothing of the root exists yet: its nearest existing parent must take it.
        std::string parent = directory;
        for (;;) {
          size_t slash = parent.find_last_of('/');
          // Steps one level up: no slash gives ".", a slash at index 0 gives "/", otherwise the
          // text before the slash. For example, "/srv/t" missing and "/srv" existing gives
          // lastExisting "/srv", which then needs write and search access.
          parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
          // "." and "/" end the climb without a stat, so the walk always terminates.
          if (parent == "." || parent == "/" || ::stat(parent.c_str(), &info) == 0) break;
        }
        lastExisting = parent;
      }
      if (::access(lastExisting.c_str(), W_OK | X_OK) != 0) {
        return where + ": " + directory + " cannot be created in " + lastExisting + " (" +
               std::strerror(errno) + ")";
      }
      return "";
    }
    // Each existing level must be a directory that can be listed and entered, even when only
    // reading.
    if (!S_ISDIR(info.st_mode)) return where + ": " + directory + " is not a directory";
    if (::access(directory.c_str(), R_OK | X_OK) != 0) {
      return where + ": " + directory + " cannot be read (" + std::strerror(errno) + ")";
    }
    lastExisting = directory;
  }
  // Reached only when all three levels exist; a write then needs write access to the HKLM
  // directory itself.
  if (writing && ::access(lastExisting.c_str(), W_OK) != 0) {
    return where + ": " + lastExisting + " cannot be written (" + std::strerror(errno) + ")";
  }
  return "";
}

// Subkeys print first with a trailing backslash, then values as tab-separated name, type and data.
// Each enumeration stops at the first index that does not return kRegistryOk.
int list(const std::string& path) {
  RegistryKey* key = nullptr;
  long rc = registry_open_key(nullptr, path, RegistryAccess::read, &key);
  if (rc != kRegistryOk) return failure(rc, "open key " + path, "key " + path);
  std::string name;
  for (uint32_t i = 0; registry_enum_subkey(key, i, name) == kRegistryOk; ++i) {
    std::printf("%s\\\n", name.c_str());
  }
  for (uint32_t i = 0; registry_enum_value(key, i, name) == kRegistryOk; ++i) {
    uint32_t type = 0;
    std::string text;
    // A value that fails to render is skipped here; damaged values are reported below.
    if (render(key, name, type, text) != kRegistryOk) continue;  // deleted meanwhile
    std::printf("%s\t%s\t%s\n", name.empty() ? "(Default)" : name.c_str(), typeName(type),
                text.c_str());
  }
  int code = kExitOk;
  // A damaged value makes the exit status 2 even though the rest of the listing was printed.
  for (const std::string& damaged : registry_damaged_values(key)) {
    std::fprintf(stderr, "regtool: %s is damaged: its file does not hold a whole, intact value\n",
                 valueLabel(damaged, path).c_str());
    code = kExitError;
  }
  registry_close_key(key);
  return code;
}

int query(const std::string& path, const std::string& value) {
  RegistryKey* key = nullptr;
  long rc = registry_open_key(nullptr, path, RegistryAccess::read, &key);
  if (rc != kRegistryOk) return failure(rc, "open key " + path, "key " + path);
  uint32_t type = 0;
  std::string text;
  rc = render(key, value, type, text);
  // A value that reads as absent may be there but damaged.
  if (rc == kRegistryNotFound) rc = registry_value_state(key, value);
  // The key is closed before the result is checked, so it is released on both the success and
  // error paths.
  registry_close_key(key);
  if (rc != kRegistryOk) return failure(rc, "read " + valueLabel(value, path), valueLabel(value, path));
  std::printf("%s\n", text.c_str());
  return kExitOk;
}

// Decimal, or hexadecimal after 0x; a leading 0 is just a decimal digit.
bool parseNumber(const std::string& text, uint32_t& number) {
  // Hex needs at least one character after the prefix: "0x" alone has size 2, so it is read as
  // decimal and fails the digit check.
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string digits = hex ? text.substr(2) : text;
  const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  // Only digits pass, so the leading spaces, "+" or "-" that strtoull would otherwise accept are
  // rejected; "-1" never reaches strtoull.
  if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
  // 4294967295 and 0xFFFFFFFF are accepted. 4294967296 fails the range test, and a longer digit
  // string overflows strtoull, which sets errno.
  if (errno != 0 || end == nullptr || *end != '\0' || parsed > 0xFFFFFFFFull) return false;
  number = static_cast<uint32_t>(parsed);
  return true;
}

int set(const std::string& path, const std::string& value, const std::string& option,
        const std::string& data) {
  uint32_t number = 0;
  // Only --dword data is checked. For --string and --expand any text, including an empty one, is
  // written as given.
  if (option == "--dword" && !parseNumber(data, number)) {
    return usage(("not a 32-bit number: " + data).c_str());
  }
  if (option != "--dword" && option != "--string" && option != "--expand") {
    return usage(("unknown type option: " + option).c_str());
  }
  // Refused before the key is made, so that nothing is left behind.
  if (!registry_name_fits(value)) {
    return failure(kRegistryInvalidParameter, "set " + valueLabel(value, path), valueLabel(value, path));
  }
  RegistryKey* key = nullptr;
  long rc = registry_create_key(nullptr, path, &key);
  if (rc != kRegistryOk) return failure(rc, "create key " + path, "key " + path);
  if (option == "--dword") {
    rc = registry_set_dword(key, value, number);
  } else {
    // An --expand value is stored with the expandable type; its text is not expanded here.
    rc = registry_set_string(key, value, data, option == "--expand" ? kRegExpandString : kRegString);
  }
  registry_close_key(key);
  if (rc != kRegistryOk) return failure(rc, "set " + valueLabel(value, path), valueLabel(value, path));
  return kExitOk;
}

int remove(const std::string& path, const std::vector<std::string>& rest) {
  // With no value name, or with --tree, the key itself is deleted. A plain delete goes through
  // registry_delete_key, --tree through registry_delete_tree.
  if (rest.empty() || rest[0] == "--tree") {
    bool tree = !rest.empty();
    long rc = tree ? registry_delete_tree(nullptr, path) : registry_delete_key(nullptr, path);
    // A plain delete refused with access denied gets a hint to use --tree, since subkeys are one
    // possible cause. It exits 2 directly instead of going through failure().
    if (rc == kRegistryAccessDenied && !tree) {
      std::fprintf(stderr, "regtool: key %s has subkeys (use --tree) or cannot be deleted\n",
                   path.c_str());
      return kExitError;
    }
    return rc == kRegistryOk ? kExitOk : failure(rc, "delete key " + path, "key " + path);
  }
  RegistryKey* key = nullptr;
  // Deleting a value needs the key opened for writing; a missing key exits 1 through failure().
  long rc = registry_open_key(nullptr, path, RegistryAccess::write, &key);
  if (rc != kRegistryOk) return failure(rc, "open key " + path, "key " + path);
  rc = registry_delete_value(key, rest[0]);
  registry_close_key(key);
  return rc == kRegistryOk ? kExitOk
                           : failure(rc, "delete " + valueLabel(rest[0], path), valueLabel(rest[0], path));
}

}  // namespace

int main(int argc, char** argv) {
  // --help and --version are checked in every argument before anything else. So "regtool set K V
  // --string --help" prints help instead of writing the text "--help".
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (arg == "--version") return trelmon::tools::print_version("regtool");
  }
  if (args.size() < 2) return usage("a command and a key are needed");
  const std::string command = args[0];
  // The hive name is stripped once here, so every command and message sees the path without it.
  const std::string path = stripHive(args[1]);
  std::vector<std::string> rest(args.begin() + 2, args.end());
  // The store is checked only for a known command, so a mistyped command gets a usage message
  // rather than a store error. set and delete are checked as writers.
  bool known = command == "list" || command == "query" || command == "set" || command == "delete";
  if (known) {
    std::string problem = storeProblem(command == "set" || command == "delete");
    if (!problem.empty()) {
      std::fprintf(stderr, "regtool: the store cannot be used: %s\n", problem.c_str());
      return kExitError;
    }
  }

  if (command == "list") {
    if (!rest.empty()) return usage("list takes only a key");
    return list(path);
  }
  if (command == "query") {
    if (rest.size() != 1) return usage("query takes a key and a value name");
    return query(path, rest[0]);
  }
  if (command == "set") {
    if (rest.size() != 3) return usage("set takes a key, a value name, a type option and data");
    return set(path, rest[0], rest[1], rest[2]);
  }
  if (command == "delete") {
    if (rest.size() > 1) return usage("delete takes a key and at most one value name");
    // After stripping, "HKLM", "HKLM\" and "\\" all leave an empty or backslash-only path that
    // names the root; it is refused before remove() runs.
    if (path.empty() || path.find_first_not_of('\\') == std::string::npos) {
      return usage("the root key cannot be deleted");
    }
    return remove(path, rest);
  }
  return usage(("unknown command: " + command).c_str());
}
