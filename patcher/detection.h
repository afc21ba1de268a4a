// Finding the installed product (registry, version resource or version command) and
// registering a patch with Add/Remove Programs. Spec settings are read from
// /Product/Detection/Windows/...; log lines go to the front end's log channel.
#pragma once
#include <stddef.h>

struct hive;

#define DET_DIR_MAX 256          // longest directory value read from the registry, in bytes
#define DET_VERSION_MAX 127      // longest product version text compared
#define DET_UNINSTALL_MAX 510    // longest UninstallString written for a patch
#define DET_UNINSTALL_READ 512   // longest UninstallString or Mendrel_Uninst read, in bytes
#define DET_UNINSTALL_PATH "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"

// 1 when text matches pattern: "?" is any one character, a "*" that ends the
// pattern is one or more further characters (the blanks that end a line not
// counted), any other character itself; text may go on with spaces, tabs, CR and
// LF only.
int det_match_version(const char *text, const char *pattern);

// The installation directory named by RegKey ("HKEY_LOCAL_MACHINE\key\value", "*"
// key components taking the first subkey that opens). Writes it to dir (cut to
// size - 1) without a trailing backslash; 1 when found, 0 (dir empty) otherwise.
int det_registry_dir(struct hive *spec, char *dir, size_t size);

// 1 when the directory holds the product version VersionMatch asks for (or when the
// spec cannot say: a warning is logged), 0 when it does not.
int det_check_version(struct hive *spec, const char *dir);

// Writes ...\Uninstall\<key_name>: DisplayName, UninstallString "<mendrel> -m
// "<manifest>" -r "<patch>"", NoModify, NoRepair; with parent_display (HIDEUPDATE)
// also ParentKeyName, ParentDisplayName and InstallDate. Failures do nothing.
void det_write_addremove(const char *dir, const char *mendrel, const char *manifest,
                         const char *patch, const char *key_name, const char *parent_display);

// Points the product's uninstall entry ...\Uninstall\<key> at the patch manager's
// uninstaller, keeping the first command it replaced in Mendrel_Uninst. NULL or
// empty key: nothing.
void det_patch_uninstall_key(const char *dir, const char *key);
// det_patch_uninstall_key for the spec's UninstallKey and then UninstallKey2.
void det_patch_uninstall_keys(struct hive *spec, const char *dir);
