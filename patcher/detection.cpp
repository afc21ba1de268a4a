// Product detection and uninstall registration.
#include "detection.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "feproto.h"
#include "hive/hive.h"
#include "pathjoin.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/version_resource.h"

namespace plat = trelmon::platform;

// Prefix of every spec setting read here; string-literal concatenation turns DETECTION_BRANCH
// "RegKey" into the hive path "/Product/Detection/Windows/RegKey".
#define DETECTION_BRANCH "/Product/Detection/Windows/"
// RegKey must begin with exactly this text (case-sensitive strncmp); only what follows it is
// walked by open_wild.
#define HKLM_PREFIX "HKEY_LOCAL_MACHINE\\"
// Each subkey name n found under this key is tried as Uninstall\InstallShield_<n> by
// parent_key_name.
#define INSTALLSHIELD_INFO DET_UNINSTALL_PATH "\\InstallShield Uninstall Information"

// The only characters det_match_version lets the text keep after the pattern is used up.
static int is_line_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Walks pattern and text one byte at a time. A "*" that is not the last pattern character matches
// only a literal "*". Example: "7.1.2\r\n" against "7.1.?" matches five bytes, and the remaining
// "\r\n" is all blank, so the result is 1.
int det_match_version(const char *text, const char *pattern) {
  if (text == NULL || pattern == NULL) return 0;
  size_t t = 0;
  size_t p = 0;
  while (pattern[p] != '\0') {
    // A final "*" takes whatever is left, as long as something is (a line ending
    // counts: "7.1\n" is a version the pattern "7.1*" accepts).
    if (pattern[p] == '*' && pattern[p + 1] == '\0') return text[t] != '\0';
    // The text ended before the pattern did, so "7.1" never matches "7.1.?".
    if (text[t] == '\0') return 0;
    if (pattern[p] != '?' && pattern[p] != text[t]) return 0;
    ++p;
    ++t;
  }
  // The pattern is used up, so "7.1 \n" matches "7.1", but "7.10" does not.
  for (; text[t] != '\0'; ++t) {
    if (!is_line_blank(text[t])) return 0;
  }
  return 1;
}

// Opens the key path below HKEY_LOCAL_MACHINE component by component; a "*"
// component is the first subkey of the key reached so far that opens.
static long open_wild(const std::string &path, plat::RegistryKey **out) {
  plat::RegistryKey *key = NULL;
  // Starts from the key opened with no parent and an empty name. Each pass closes the key it
  // leaves, so at most the current key and the next one are open together.
  long rc = plat::registry_open_key(NULL, "", plat::RegistryAccess::read, &key);
  size_t pos = 0;
  // The "<=" allows one last pass after a trailing backslash. For "A\*\B" the parts are "A", "*",
  // "B". An empty path ends with the starting key itself.
  while (rc == plat::kRegistryOk && pos <= path.size()) {
    size_t end = path.find('\\', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    plat::RegistryKey *next = NULL;
    if (part == "*") {
      // Failure is assumed until some subkey opens, so a key with no openable subkey ends the walk
      // with an error.
      rc = plat::kRegistryNotFound;
      std::string name;
      // Subkeys are tried in enumeration order, and the first one that opens is kept even if later
      // parts of the path are missing below it; there is no backtracking to a sibling.
      for (uint32_t i = 0; plat::registry_enum_subkey(key, i, name) == plat::kRegistryOk; ++i) {
        if (plat::registry_open_key(key, name, plat::RegistryAccess::read, &next) ==
            plat::kRegistryOk) {
          rc = plat::kRegistryOk;
          break;
        }
      }
    } else if (!part.empty()) {
      rc = plat::registry_open_key(key, part, plat::RegistryAccess::read, &next);
    } else {
      // Empty parts come from leading, doubled or trailing backslashes. They keep the current key
      // without closing it.
      continue;
    }
    // The key just left is closed. On a failed step, next is what the failed open left, and the
    // loop then stops.
    plat::registry_close_key(key);
    key = next;
  }
  // *out is written only on success; on failure the key reached so far is closed here.
  if (rc != plat::kRegistryOk) {
    plat::registry_close_key(key);
    return rc;
  }
  *out = key;
  return rc;
}

int det_registry_dir(struct hive *spec, char *dir, size_t size) {
  if (dir == NULL || size == 0) return 0;
  dir[0] = '\0';
  const char *setting = hive_get_value(spec, NULL, DETECTION_BRANCH "RegKey");
  if (setting == NULL) return 0;
  const size_t prefix = strlen(HKLM_PREFIX);
  std::string rest;
  size_t split = std::string::npos;
  // At least one character must follow the prefix. Without the prefix, split stays npos and the
  // setting is logged as a failure.
  if (strlen(setting) >= prefix + 1 && strncmp(setting, HKLM_PREFIX, prefix) == 0) {
    rest = setting + prefix;
    split = rest.rfind('\\');
  }
  plat::RegistryKey *key = NULL;
  char value[DET_DIR_MAX + 1] = "";
  uint32_t type = 0;
  // One byte less than the buffer holds, leaving room for the NUL added after the query.
  uint32_t got = DET_DIR_MAX;
  // split == 0 means an empty key path (for example, rest "\Dir"), so a value directly under
  // HKEY_LOCAL_MACHINE is never read.
  if (split == std::string::npos || split == 0 || open_wild(rest.substr(0, split), &key) != 0) {
    fe_log("Failed to get registry value: %s\n", setting);
    return 0;
  }
  long rc = plat::registry_query_value(key, rest.substr(split + 1), &type, value, &got);
  plat::registry_close_key(key);
  // Only a plain string type is accepted here, unlike read_string, which also takes expandable
  // strings. An empty value also fails.
  if (rc != plat::kRegistryOk || type != plat::kRegString || got == 0) {
    fe_log("Failed to get registry value: %s\n", setting);
    return 0;
  }
  value[got] = '\0';  // got <= DET_DIR_MAX: a stored value need not end in NUL
  size_t len = strlen(value);
  // Removes one trailing backslash: "C:\App\" becomes "C:\App" and "C:\" becomes "C:". A lone "\"
  // is kept because len must exceed 1.
  if (len > 1 && value[len - 1] == '\\') value[--len] = '\0';
  snprintf(dir, size, "%s", value);
  return dir[0] != '\0';
}

// Reads the ProductVersion of the file's first translation into version.
static void resource_version(const char *path, char *version, size_t size) {
  // Cleared first, so every failure path leaves "" for det_match_version to reject.
  version[0] = '\0';
  plat::VersionInfo info;
  if (!plat::version_info_read(plat::native_path(path), info)) return;
  auto pairs = plat::version_translations(info);
  if (pairs.empty()) return;
  char sub_block[64];
  // Each half of the translation pair is printed as four hex digits. For example, the pair 0x0409
  // and 0x04b0 gives "\StringFileInfo\040904b0\ProductVersion".
  snprintf(sub_block, sizeof sub_block, "\\StringFileInfo\\%04x%04x\\%s", pairs[0].first,
           pairs[0].second, "ProductVersion");
  std::string value;
  if (plat::version_query_string(info, sub_block, value) && !value.empty()) {
    snprintf(version, size, "%s", value.c_str());
  }
}

// Needs exactly one of VersionFile or VersionCommand, plus VersionMatch. Any other combination
// returns 1, so a spec that cannot check the version lets detection pass instead of blocking it.
int det_check_version(struct hive *spec, const char *dir) {
  const char *file = hive_get_value(spec, NULL, DETECTION_BRANCH "VersionFile");
  const char *command = hive_get_value(spec, NULL, DETECTION_BRANCH "VersionCommand");
  const char *pattern = hive_get_value(spec, NULL, DETECTION_BRANCH "VersionMatch");
  if (file != NULL && command != NULL) {
    fe_log("Warning: Can't detect product version because the patch spec contains both "
           "VersionFile and VersionCommand.\n");
    return 1;
  }
  if (file == NULL && command == NULL) {
    fe_log("Warning: Can't detect product version because the patch spec is missing either "
           "VersionFile or VersionCommand.\n");
    return 1;
  }
  if (pattern == NULL) {
    fe_log("Warning: Can't detect product version because the patch spec is missing "
           "VersionMatch.\n");
    return 1;
  }
  char path[PATH_TEXT_MAX + 1];
  char version[DET_VERSION_MAX + 1] = "";
  // The file or command is joined below dir, so a version command is run by its path inside the
  // installation directory.
  path_join(path, sizeof path, dir, file != NULL ? file : command);
  if (file != NULL) {
    fe_log("Checking ProductVersion resource of EXE file: %s\n", path);
    fe_log("Checking for version: %s\n", pattern);
    resource_version(path, version, sizeof version);
    fe_log("Got product version : %s\n", version);
    return det_match_version(version, pattern);
  }
  fe_log("Checking ProductVersion from output of: %s\n", path);
  fe_log("Checking for version: %s\n", pattern);
  int err = 0;
  int got = plat::shell_first_line(path, version, sizeof version, &err);
  // A negative result returns 0 with no log line here. Zero means no line was read, and the
  // reported err is logged.
  if (got < 0) return 0;
  if (got == 0) {
    fe_log("fgets failed while executing version (errno = %d)\n", err);
    return 0;
  }
  fe_log("Program reported itself as: %s\n", version);
  // Any line ending left on the reported line is accepted by det_match_version as trailing blanks.
  return det_match_version(version, pattern);
}

// The string value into buf (cut to size - 1); 1 when it is a string.
static int read_string(const plat::RegistryKey *key, const char *name, char *buf, uint32_t size) {
  uint32_t type = 0;
  // Precondition: size >= 1, because size - 1 would wrap for 0. The byte held back is for the NUL
  // written below.
  uint32_t got = size - 1;
  if (plat::registry_query_value(key, name, &type, buf, &got) != plat::kRegistryOk ||
      (type != plat::kRegString && type != plat::kRegExpandString)) {
    buf[0] = '\0';
    return 0;
  }
  // Stored registry strings need not end in NUL, so the terminator goes right after the returned
  // length. Expandable strings are kept unexpanded.
  buf[got] = '\0';
  return 1;
}

// ParentKeyName: "InstallShield_<n>" when an InstallShield entry shows the parent's
// display name (the last one found wins), else the display name itself.
static std::string parent_key_name(const char *parent_display) {
  // Stays the display name itself unless a matching InstallShield entry is found.
  std::string parent = parent_display;
  plat::RegistryKey *info = NULL;
  if (plat::registry_open_key(NULL, INSTALLSHIELD_INFO, plat::RegistryAccess::read, &info) !=
      plat::kRegistryOk) {
    return parent;
  }
  std::string n;
  // Entries that do not open are skipped. The scan does not stop at a match, so it visits every
  // subkey.
  for (uint32_t i = 0; plat::registry_enum_subkey(info, i, n) == plat::kRegistryOk; ++i) {
    plat::RegistryKey *entry = NULL;
    std::string entry_path = std::string(DET_UNINSTALL_PATH "\\InstallShield_") + n;
    if (plat::registry_open_key(NULL, entry_path, plat::RegistryAccess::read, &entry) !=
        plat::kRegistryOk) {
      continue;
    }
    char display[DET_UNINSTALL_READ + 1];
    if (read_string(entry, "DisplayName", display, sizeof display) &&
        strcmp(display, parent_display) == 0) {
      parent = "InstallShield_" + n;
    }
    plat::registry_close_key(entry);
  }
  plat::registry_close_key(info);
  return parent;
}

void det_write_addremove(const char *dir, const char *mendrel, const char *manifest,
                         const char *patch, const char *key_name, const char *parent_display) {
  (void)dir;
  // Without a key name nothing is written.
  if (key_name == NULL || key_name[0] == '\0') return;
  plat::RegistryKey *uninstall = NULL;
  // Creates the Uninstall key, then key_name below it. The parent handle is closed as soon as the
  // child is created.
  if (plat::registry_create_key(NULL, DET_UNINSTALL_PATH, &uninstall) != plat::kRegistryOk) return;
  plat::RegistryKey *key = NULL;
  long rc = plat::registry_create_key(uninstall, key_name, &key);
  plat::registry_close_key(uninstall);
  if (rc != plat::kRegistryOk) return;
  char command[DET_UNINSTALL_MAX + 1];
  // Truncated at DET_UNINSTALL_MAX bytes. For example, "mendrel.exe", "a.xml" and "p1" give:
  // mendrel.exe -m "a.xml" -r "p1".
  snprintf(command, sizeof command, "%s -m \"%s\" -r \"%s\"", mendrel, manifest, patch);
  plat::registry_set_string(key, "DisplayName", key_name);
  plat::registry_set_string(key, "UninstallString", command);
  plat::registry_set_dword(key, "NoModify", 1);
  plat::registry_set_dword(key, "NoRepair", 1);
  if (parent_display != NULL) {
    char date[16];
    time_t now = time(NULL);
    struct tm local;
    localtime_r(&now, &local);
    // InstallDate is eight digits, year then month then day, in local time.
    strftime(date, sizeof date, "%Y%m%d", &local);
    // ParentKeyName comes from the registry scan in parent_key_name; ParentDisplayName stays the
    // caller's text.
    plat::registry_set_string(key, "ParentKeyName", parent_key_name(parent_display));
    plat::registry_set_string(key, "ParentDisplayName", parent_display);
    plat::registry_set_string(key, "InstallDate", date);
  }
  plat::registry_close_key(key);
}

void det_patch_uninstall_key(const char *dir, const char *key_name) {
  if (key_name == NULL || key_name[0] == '\0') return;
  fe_log("Registering mendrel as default uninstaller\n");
  plat::RegistryKey *key = NULL;
  std::string path = std::string(DET_UNINSTALL_PATH "\\") + key_name;
  // Opened rather than created, so only an existing product entry is patched.
  if (plat::registry_open_key(NULL, path, plat::RegistryAccess::write, &key) != plat::kRegistryOk) {
    fe_log("Couldn't find product uninstall key '%s'.\n", path.c_str());
    return;
  }
  char original[DET_UNINSTALL_READ + 1];
  if (!read_string(key, "UninstallString", original, sizeof original)) {
    fe_log("Couldn't find UninstallString entry.\n");
    plat::registry_close_key(key);
    return;
  }
  char kept[DET_UNINSTALL_READ + 1];
  // On a repeat patch, UninstallString already points at mdruninst.exe. The earlier saved command
  // replaces it in original, so the first uninstaller is written back unchanged.
  if (read_string(key, "Mendrel_Uninst", kept, sizeof kept)) {
    fe_log("It looks like this product has been patched before. The original uninstall command "
           "will be preserved\n");
    // Both buffers are DET_UNINSTALL_READ + 1 bytes, so the whole buffer is copied, terminator
    // included.
    memcpy(original, kept, sizeof original);
  }
  char command[DET_UNINSTALL_READ + 1];
  // For dir "C:\P" and key "Prod" this is "C:\P\bin\mdruninst.exe Prod"; it is truncated at
  // DET_UNINSTALL_READ bytes.
  snprintf(command, sizeof command, "%s\\bin\\mdruninst.exe %s", dir, key_name);
  // The saved copy is written first, so UninstallString is replaced only after the command it held
  // has been kept.
  if (plat::registry_set_string(key, "Mendrel_Uninst", original) != plat::kRegistryOk) {
    fe_log("Failed to write 'Mendrel_Uninst'=%s\n", original);
  } else if (plat::registry_set_string(key, "UninstallString", command) != plat::kRegistryOk) {
    fe_log("Failed to write 'UninstallString'=%s\n", command);
  } else {
    fe_log("Uninstall registry patched successfully");
  }
  plat::registry_close_key(key);
}

void det_patch_uninstall_keys(struct hive *spec, const char *dir) {
  det_patch_uninstall_key(dir, hive_get_value(spec, NULL, DETECTION_BRANCH "UninstallKey"));
  // The two keys are handled independently; an absent setting gives NULL, which
  // det_patch_uninstall_key ignores.
  det_patch_uninstall_key(dir, hive_get_value(spec, NULL, DETECTION_BRANCH "UninstallKey2"));
}
