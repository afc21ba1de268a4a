/*
 * Tests the product-detection routines: version pattern matching, reading an install directory
 * named by a registry setting, checking the product version from a file resource or a command's
 * output, writing an Add/Remove Programs entry, and redirecting a product's uninstall command.
 * Each detection routine gets its settings from a hive spec, built fresh per case under
 * /Product/Detection/Windows. Registry tests create a TempRoot before writing any key. A FeCapture
 * is built around each call whose log is checked, so the expected text covers only that call.
 */
#include "detection.h"

#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "fe_capture.h"
#include "hive/hive.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "temp_root.h"

namespace plat = trelmon::platform;

namespace {

// The table sets the matching rules. A final "*" needs at least one more character, which is why
// "7.1" fails. "?" stands for exactly one character. Trailing spaces and line ends after the
// pattern are accepted, but any other leftover character is not: "7.5 \r\n" passes while "7.5x"
// and "7.1.0" against "7.1" fail.
TEST(MatchVersion, FollowsThePatternRules) {
  struct Case {
    const char* text;
    const char* pattern;
    int match;
  } cases[] = {
      {"7.1.0\n", "7.1*", 1},
      {"7.1", "7.1*", 0},
      {"7.1\n", "7.1*", 1},     // any remaining character satisfies the final "*"
      {"7.1\r\n", "7.1*", 1},
      {"7.1 ", "7.1*", 1},
      {"7.5 \r\n", "7.?", 1},
      {"7.5x", "7.?", 0},
      {"7*1", "7*1", 1},       // "*" inside the pattern is itself
      {"701", "7*1", 0},
      {"7.1.0", "7.1", 0},
      {"", "", 1},
      {"", "7", 0},
  };
  for (const Case& c : cases) {
    // Text and pattern are streamed into the failure message so a failing row can be identified.
    EXPECT_EQ(det_match_version(c.text, c.pattern), c.match) << c.text << " / " << c.pattern;
  }
}

// Creates the key under the default root (null parent) and sets one string value. An ASSERT in
// this void helper returns only from the helper, and the calling test then goes on.
void set_string(const std::string& key_path, const std::string& name, const std::string& text) {
  plat::RegistryKey* key = nullptr;
  ASSERT_EQ(plat::registry_create_key(nullptr, key_path, &key), plat::kRegistryOk);
  ASSERT_EQ(plat::registry_set_string(key, name, text), plat::kRegistryOk);
  plat::registry_close_key(key);
}

// Returns "<absent>" when the key cannot be opened or the value cannot be read as a string, so a
// test can check for a missing value with a plain string comparison.
std::string get_string(const std::string& key_path, const std::string& name) {
  plat::RegistryKey* key = nullptr;
  std::string text = "<absent>";
  if (plat::registry_open_key(nullptr, key_path, plat::RegistryAccess::read, &key) != 0) return text;
  // On a failed query the sentinel is set again rather than relying on what the query left in
  // text.
  if (plat::registry_query_string(key, name, text) != 0) text = "<absent>";
  plat::registry_close_key(key);
  return text;
}

TEST(RegistryDir, ReadsTheValueNamedByRegKey) {
  trelmon::testing::TempRoot root;
  // "*" takes the first subkey (in enumeration order) and the walk goes on from it:
  // under Vendor that is "A", which has no "Prod".
  set_string("SOFTWARE\\Vendor\\B\\Prod", "InstallDir", "D:\\Prod\\");
  // A is created after B, yet the Vendor wildcard case below expects failure, so A comes first in
  // enumeration whatever the creation order.
  set_string("SOFTWARE\\Vendor\\A", "X", "x");
  // {1} and {2} both have Prod\InstallDir; the wildcard case expects {1}'s "E:\Wild".
  set_string("SOFTWARE\\Wild\\{1}\\Prod", "InstallDir", "E:\\Wild");
  set_string("SOFTWARE\\Wild\\{2}\\Prod", "InstallDir", "E:\\Other");
  // A lone backslash must survive the trailing-backslash trim that turns "D:\Prod\" into
  // "D:\Prod".
  set_string("SOFTWARE\\Single", "Dir", "\\");
  // 300 characters goes past the 256-byte limit noted in the case table.
  set_string("SOFTWARE\\Long", "Dir", std::string(300, 'x'));
  plat::RegistryKey* key = nullptr;
  // A DWORD value, used for the "not a string" case.
  ASSERT_EQ(plat::registry_create_key(nullptr, "SOFTWARE\\Num", &key), 0);
  plat::registry_set_dword(key, "Dir", 7);
  plat::registry_close_key(key);

  struct Case {
    const char* setting;
    const char* dir;  // NULL: the failure is logged
  } cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\B\\Prod\\InstallDir", "D:\\Prod"},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wild\\*\\Prod\\InstallDir", "E:\\Wild"},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\*\\Prod\\InstallDir", NULL},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Single\\Dir", "\\"},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE", NULL},  // no value name
      {"HKEY_LOCAL_MACHINE\\", NULL},
      {"HKEY_CURRENT_USER\\SOFTWARE\\Vendor\\B\\Prod\\InstallDir", NULL},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Long\\Dir", NULL},  // longer than 256 bytes
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Num\\Dir", NULL},   // not a string
  };
  for (const Case& c : cases) {
    struct hive* spec = hive_new();
    // det_registry_dir reads its setting from this spec path.
    ASSERT_TRUE(hive_set_value(spec, NULL, c.setting, "/Product/Detection/Windows/RegKey"));
    FeCapture fe;
    // The buffer is prefilled with "junk" so the test can tell that a failure clears it to an
    // empty string.
    char dir[DET_DIR_MAX + 1] = "junk";
    // The result is 1 with the directory filled in, or 0 with an empty buffer.
    EXPECT_EQ(det_registry_dir(spec, dir, sizeof dir), c.dir != NULL ? 1 : 0) << c.setting;
    EXPECT_STREQ(dir, c.dir != NULL ? c.dir : "") << c.setting;
    // A failure logs exactly one line naming the full setting; a success logs nothing.
    EXPECT_EQ(fe.log(), c.dir != NULL ? "" : std::string("Failed to get registry value: ") + c.setting + "\n");
    hive_free(spec);
  }
  // Without RegKey: empty, nothing logged.
  struct hive* spec = hive_new();
  FeCapture fe;
  // A small buffer is enough here because nothing is copied when RegKey is absent.
  char dir[8] = "junk";
  EXPECT_EQ(det_registry_dir(spec, dir, sizeof dir), 0);
  EXPECT_STREQ(dir, "");
  EXPECT_EQ(fe.log(), "");
  hive_free(spec);
}

// A file path (relative to the build directory, either separator), a command, the VersionMatch
// pattern, the expected result and a substring the log must contain.
struct VersionCase {
  const char* file;
  const char* command;
  const char* match;
  int result;
  const char* log_has;
};

TEST(CheckVersion, ReadsTheResourceOrTheCommandOutput) {
  trelmon::testing::TempRoot root;
  // The build directory must hold bin/product, which reports PRODUCT_VERSION both as a resource
  // and through --version.
  const std::string dir = trelmon::testing::build_dir();
  ASSERT_TRUE(plat::file_exists(dir + "/bin/product"));
  const std::string v = PRODUCT_VERSION;
  // Replaces the last character of the version with "?", so "1.2.3" becomes "1.2.?" and must still
  // match through the one-character wildcard.
  const std::string prefix = v.substr(0, v.size() - 1) + "?";
  // Malformed specs (both sources, neither source, or no VersionMatch) return 1 and only log the
  // problem. Only a real mismatch or a read failure gives 0. bin/patcher_tests has no version
  // resource, so the version it logs is empty.
  VersionCase cases[] = {
      {"bin\\product", NULL, PRODUCT_VERSION, 1, "Got product version : " PRODUCT_VERSION "\n"},
      {"bin/product", NULL, prefix.c_str(), 1, "Checking for version: "},
      {"bin\\product", NULL, "0.0", 0, "Got product version : " PRODUCT_VERSION "\n"},
      {"bin\\patcher_tests", NULL, "*", 0, "Got product version : \n"},  // no resource
      {NULL, "bin/product --version", PRODUCT_VERSION, 1,
       "Program reported itself as: " PRODUCT_VERSION "\n"},
      {NULL, "bin\\product --version", "0.0", 0, "Checking ProductVersion from output of: "},
      {NULL, "bin\\missing --version", "*", 0, "fgets failed while executing version (errno = 0)\n"},
      {"bin\\product", "bin\\product --version", "*", 1, "contains both VersionFile and VersionCommand"},
      {NULL, NULL, "*", 1, "missing either VersionFile or VersionCommand"},
      {"bin\\product", NULL, NULL, 1, "is missing VersionMatch.\n"},
  };
  for (const VersionCase& c : cases) {
    struct hive* spec = hive_new();
    if (c.file) hive_set_value(spec, NULL, c.file, "/Product/Detection/Windows/VersionFile");
    if (c.command) hive_set_value(spec, NULL, c.command, "/Product/Detection/Windows/VersionCommand");
    if (c.match) hive_set_value(spec, NULL, c.match, "/Product/Detection/Windows/VersionMatch");
    FeCapture fe;
    // The build directory acts as the install directory that relative VersionFile and
    // VersionCommand paths are resolved against.
    EXPECT_EQ(det_check_version(spec, dir.c_str()), c.result) << (c.file ? c.file : c.command);
    // Only a substring is checked, so a case can match a message's start without its variable
    // tail.
    EXPECT_NE(fe.log().find(c.log_has), std::string::npos) << fe.log();
    hive_free(spec);
  }
}

TEST(AddRemove, WritesTheEntryAndFindsTheInstallShieldParent) {
  trelmon::testing::TempRoot root;
  const std::string uninstall = DET_UNINSTALL_PATH;
  // Two InstallShield entries: only InstallShield_{B} has DisplayName "Prod", so it is the one
  // chosen as parent, while {A}'s "Other" is skipped.
  set_string(uninstall + "\\InstallShield Uninstall Information\\{A}", "x", "x");
  set_string(uninstall + "\\InstallShield Uninstall Information\\{B}", "x", "x");
  set_string(uninstall + "\\InstallShield_{A}", "DisplayName", "Other");
  set_string(uninstall + "\\InstallShield_{B}", "DisplayName", "Prod");

  // Arguments: install directory, uninstaller executable, manifest, patch name, display name and
  // HIDEUPDATE parent name.
  det_write_addremove("D:\\Prod", "D:\\Prod\\bin\\mendrel.exe", "D:\\Prod\\.manifest.hive", "P1",
                      "Prod 7.1: P1", "Prod");
  const std::string key = uninstall + "\\Prod 7.1: P1";
  EXPECT_EQ(get_string(key, "DisplayName"), "Prod 7.1: P1");
  // The command is the executable, then -m with the quoted manifest and -r with the quoted patch
  // name.
  EXPECT_EQ(get_string(key, "UninstallString"),
            "D:\\Prod\\bin\\mendrel.exe -m \"D:\\Prod\\.manifest.hive\" -r \"P1\"");
  EXPECT_EQ(get_string(key, "ParentKeyName"), "InstallShield_{B}");
  EXPECT_EQ(get_string(key, "ParentDisplayName"), "Prod");
  // InstallDate is expected as the local date in YYYYMMDD form, computed here the same way.
  char today[16];
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  strftime(today, sizeof today, "%Y%m%d", &local);
  EXPECT_EQ(get_string(key, "InstallDate"), today);

  // Without HIDEUPDATE no parent; a parent without an InstallShield entry is named as is.
  det_write_addremove("D:\\Prod", "m.exe", "man", "P2", "Prod 7.1: P2", NULL);
  // A null parent writes no ParentKeyName, so the helper reports "<absent>".
  EXPECT_EQ(get_string(uninstall + "\\Prod 7.1: P2", "ParentKeyName"), "<absent>");
  det_write_addremove("D:\\Prod", "m.exe", "man", "P3", "Prod 7.1: P3", "Unknown");
  EXPECT_EQ(get_string(uninstall + "\\Prod 7.1: P3", "ParentKeyName"), "Unknown");

  // An over-long command is cut to 510 characters.
  det_write_addremove("D:\\Prod", std::string(600, 'm').c_str(), "man", "P4", "Prod 7.1: P4", NULL);
  // A 600-character executable plus its arguments is cut to the first 510 characters, so none of
  // the -m or -r part remains.
  EXPECT_EQ(get_string(uninstall + "\\Prod 7.1: P4", "UninstallString"), std::string(510, 'm'));
}

TEST(UninstallKey, ASecondPatchKeepsTheFirstSavedCommand) {
  trelmon::testing::TempRoot root;
  const std::string key = std::string(DET_UNINSTALL_PATH) + "\\ProdKey";
  // The product's own uninstall command, which the first patch must save.
  set_string(key, "UninstallString", "D:\\Prod\\uninstall.exe /x");
  struct hive* spec = hive_new();
  hive_set_value(spec, NULL, "ProdKey", "/Product/Detection/Windows/UninstallKey");
  {
    FeCapture fe;
    // The first patch copies the old command into Mendrel_Uninst. It then points UninstallString
    // at bin\mdruninst.exe under the install directory, followed by the key name.
    det_patch_uninstall_keys(spec, "D:\\Prod");
    // The second log line has no trailing newline.
    EXPECT_EQ(fe.log(),
              "Registering mendrel as default uninstaller\n"
              "Uninstall registry patched successfully");
  }
  EXPECT_EQ(get_string(key, "Mendrel_Uninst"), "D:\\Prod\\uninstall.exe /x");
  EXPECT_EQ(get_string(key, "UninstallString"), "D:\\Prod\\bin\\mdruninst.exe ProdKey");
  {
    FeCapture fe;
    // On a second patch, Mendrel_Uninst already exists and keeps the original command rather than
    // the first patch's mdruninst one. UninstallString is still rewritten, here with the new
    // directory.
    det_patch_uninstall_keys(spec, "E:\\Moved");
    EXPECT_NE(fe.log().find("It looks like this product has been patched before."), std::string::npos);
  }
  EXPECT_EQ(get_string(key, "Mendrel_Uninst"), "D:\\Prod\\uninstall.exe /x");
  EXPECT_EQ(get_string(key, "UninstallString"), "E:\\Moved\\bin\\mdruninst.exe ProdKey");

  // Missing key, missing UninstallString.
  set_string(std::string(DET_UNINSTALL_PATH) + "\\Bare", "x", "x");
  FeCapture fe;
  // The single-key form takes the install directory and a key name under the uninstall path. Each
  // call logs "Registering" first, then a missing key names its full path, and a key without
  // UninstallString gets its own message.
  det_patch_uninstall_key("D:\\Prod", "Nowhere");
  det_patch_uninstall_key("D:\\Prod", "Bare");
  EXPECT_EQ(fe.log(),
            "Registering mendrel as default uninstaller\n"
            "Couldn't find product uninstall key '" DET_UNINSTALL_PATH "\\Nowhere'.\n"
            "Registering mendrel as default uninstaller\n"
            "Couldn't find UninstallString entry.\n");
  hive_free(spec);
}

}  // namespace
