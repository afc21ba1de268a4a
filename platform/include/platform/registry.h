// The machine-wide settings store (HKEY_LOCAL_MACHINE) kept under the platform root.
//
// Keys and values as Windows has them: key and value names are case-insensitive
// for the ASCII letters A-Z (other letters must match exactly) and keep the case
// they were created with; values are strings, expandable strings
// or 32-bit numbers, and string sizes count the terminating NUL. Results are
// Windows error numbers (0 success, 2 not found, 5 access denied, 234 more data,
// 259 no more items). Every write is atomic, so another process never sees a torn
// value. The store format is described in registry.cpp. A key or value name is
// limited to what fits a file name once escaped (250 bytes; a plain name of letters,
// digits, "_" and "-" can have 250 characters); longer names, and key paths too deep
// for the file system, are refused (87) before any key is created. A value holds at
// most 1 MiB of data (kRegistryMaxData; more is refused with 87). The store's files
// are readable only by the user that created them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "platform/api.h"

namespace trelmon::platform {

// Result numbers.
inline constexpr long kRegistryOk = 0;
inline constexpr long kRegistryNotFound = 2;          // key or value absent
inline constexpr long kRegistryAccessDenied = 5;      // read-only handle, key with subkeys, OS refusal
inline constexpr long kRegistryInvalidParameter = 87; // name too long, unknown type, bad size
inline constexpr long kRegistryMoreData = 234;        // buffer too small; size holds the size needed
inline constexpr long kRegistryNoMoreItems = 259;     // enumeration index past the end
inline constexpr long kRegistryCorrupt = 1015;        // a value's file is damaged
inline constexpr long kRegistryKeyDeleted = 1018;     // the open key was deleted meanwhile

// Most bytes of data one value holds.
inline constexpr uint32_t kRegistryMaxData = 1u << 20;

// Value types (Windows numbering).
inline constexpr uint32_t kRegString = 1;        // REG_SZ
inline constexpr uint32_t kRegExpandString = 2;  // REG_EXPAND_SZ (never expanded here)
inline constexpr uint32_t kRegDword = 4;         // REG_DWORD, little-endian

enum class RegistryAccess { read, write };

// An open key; made by registry_open_key or registry_create_key, released by
// registry_close_key.
struct RegistryKey;

// Opens path (components separated by "\", e.g. "SOFTWARE\\Orvik") below parent,
// or below HKEY_LOCAL_MACHINE when parent is null. An empty path opens parent's
// key itself. 2 when a component does not exist.
TRELMON_PLATFORM_API long registry_open_key(const RegistryKey* parent, const std::string& path,
                                            RegistryAccess access, RegistryKey** key);
// Opens path for writing, creating missing components.
TRELMON_PLATFORM_API long registry_create_key(const RegistryKey* parent, const std::string& path,
                                              RegistryKey** key);
TRELMON_PLATFORM_API void registry_close_key(RegistryKey* key);

// Reads a value. type (optional) receives its type. With data null, *size receives
// the size of the data. Otherwise *size is the buffer's size on entry and the data's
// size on return; a buffer too small answers 234 with *size set to the size needed.
// An empty name is the key's default value. Damaged values read as absent (2).
TRELMON_PLATFORM_API long registry_query_value(const RegistryKey* key, const std::string& name,
                                               uint32_t* type, void* data, uint32_t* size);
// Writes a value of type kRegString, kRegExpandString or kRegDword (size 4).
TRELMON_PLATFORM_API long registry_set_value(const RegistryKey* key, const std::string& name,
                                             uint32_t type, const void* data, uint32_t size);

// Convenience: a string value (stored with its NUL) and a number.
TRELMON_PLATFORM_API long registry_set_string(const RegistryKey* key, const std::string& name,
                                              const std::string& text, uint32_t type = kRegString);
TRELMON_PLATFORM_API long registry_set_dword(const RegistryKey* key, const std::string& name,
                                             uint32_t number);
// Reads a string value (either string type) up to its first NUL into text.
// kRegistryInvalidParameter when the value is a number.
TRELMON_PLATFORM_API long registry_query_string(const RegistryKey* key, const std::string& name,
                                                std::string& text, uint32_t* type = nullptr);

// The string value name of the key at path below HKEY_LOCAL_MACHINE, for a value that
// must be a whole string: "" when the key or value is missing, is a number, is not
// terminated by a NUL, or is empty; otherwise the text up to its first NUL. Never throws.
TRELMON_PLATFORM_API std::string registry_read_whole_string(const std::string& path,
                                                           const std::string& name);

// Enumerates in a stable order (names compared case-insensitively). 259 past the end.
TRELMON_PLATFORM_API long registry_enum_subkey(const RegistryKey* key, uint32_t index,
                                               std::string& name);
TRELMON_PLATFORM_API long registry_enum_value(const RegistryKey* key, uint32_t index,
                                              std::string& name);

TRELMON_PLATFORM_API long registry_delete_value(const RegistryKey* key, const std::string& name);
// Deletes subkey (a path below key, or below HKEY_LOCAL_MACHINE when key is null).
// A key that still has subkeys is refused with 5; its values go with it. A key
// opened for reading cannot delete (5).
TRELMON_PLATFORM_API long registry_delete_key(const RegistryKey* key, const std::string& subkey);
// Deletes subkey with everything below it.
TRELMON_PLATFORM_API long registry_delete_tree(const RegistryKey* key, const std::string& subkey);

// Whether the store can hold a key or value of this name (false: 87 on use).
TRELMON_PLATFORM_API bool registry_name_fits(const std::string& name);

// Whether a value is there and intact (0), absent (2) or there but damaged or of a
// type this store does not keep (1015); queries read the last kind as absent.
TRELMON_PLATFORM_API long registry_value_state(const RegistryKey* key, const std::string& name);
// Names (in lower case) of the key's values whose files are damaged; enumeration
// skips them.
TRELMON_PLATFORM_API std::vector<std::string> registry_damaged_values(const RegistryKey* key);

// The key's path below HKEY_LOCAL_MACHINE, in the case the caller spelled it.
TRELMON_PLATFORM_API std::string registry_key_path(const RegistryKey* key);

}  // namespace trelmon::platform
