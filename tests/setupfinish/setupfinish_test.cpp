// setupfinish from the command line: what it stores, the log directory it makes, its
// output and exit codes, and failures of the registry that are not reported as success.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "product_key.h"
#include "platform/tool_version.h"
#include "temp_root.h"
#include "test_io.h"

namespace {

namespace fs = std::filesystem;
namespace reg = trelmon::platform;
using trelmon::testing::CommandResult;

const char kUsage[] = "Usage: setupfinish.exe <INSTALL_DIR>\n";

CommandResult setupfinish(const std::string& arguments) {
  return trelmon::testing::run_command(trelmon::testing::build_dir() + "/bin/setupfinish " +
                                       arguments + " 2>/dev/null");
}

// The stored InstallDir: its type and bytes; false when key or value is missing.
bool storedInstallDir(uint32_t& type, std::string& data) {
  reg::RegistryKey* key = nullptr;
  if (reg::registry_open_key(nullptr, trelmon::tools::kProductRegistryKey, reg::RegistryAccess::read,
                             &key) != reg::kRegistryOk) {
    return false;
  }
  char buffer[512] = {};
  uint32_t size = sizeof buffer;
  long rc = reg::registry_query_value(key, trelmon::tools::kInstallDirValue, &type, buffer, &size);
  reg::registry_close_key(key);
  if (rc != reg::kRegistryOk) return false;
  data.assign(buffer, size);
  return true;
}

TEST(Setupfinish, StoresTheDirectoryWithSlashesAndCreatesItsLogDirectory) {
  trelmon::testing::TempRoot root;
  CommandResult r = setupfinish("'E:\\Prog\\X'");
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("Sucessfully updated registry\n", r.out);
  uint32_t type = 0;
  std::string data;
  ASSERT_TRUE(storedInstallDir(type, data));
  EXPECT_EQ(reg::kRegString, type);
  EXPECT_EQ(std::string("E:/Prog/X", 10), data);  // the terminator is part of the value
  EXPECT_TRUE(reg::is_directory(reg::native_path("E:/Prog/X/log")));

  // Running it again over an existing installation replaces the value; a trailing
  // separator is kept as given.
  r = setupfinish("'E:\\Prog\\Y\\'");
  EXPECT_EQ("Sucessfully updated registry\n", r.out);
  ASSERT_TRUE(storedInstallDir(type, data));
  EXPECT_EQ(std::string("E:/Prog/Y/", 11), data);
  EXPECT_TRUE(reg::is_directory(reg::native_path("E:/Prog/Y/log")));
}

TEST(Setupfinish, WrongArgumentsPrintUsageAndChangeNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Invalid number of arguments\n"},
      {"'E:\\Prog\\X' 'F:\\Other'", "Invalid number of arguments\n"},
      {"''", "Invalid installation directory\n"},  // would make the log directory at the top
      {"--help", "Invalid installation directory\n"},  // an option is not a directory
      {"-x", "Invalid installation directory\n"},
      {"relinst", "Invalid installation directory\n"},  // relative: read back differently
      {"'E:relinst'", "Invalid installation directory\n"},  // relative to the drive
  };
  for (const auto& [arguments, complaint] : cases) {
    SCOPED_TRACE(arguments);
    trelmon::testing::TempRoot root;
    CommandResult r = setupfinish(arguments);
    EXPECT_EQ(2, r.code);
    EXPECT_EQ(complaint + kUsage, r.out);
    EXPECT_TRUE(fs::is_empty(root.path()));  // no registry, no drive, no log directory
  }
}

TEST(Setupfinish, AcceptsNativeAndWindowsFullPaths) {
  for (const char* dir : {"'E:/Prog/X'", "'\\Prog\\X'"}) {
    SCOPED_TRACE(dir);
    trelmon::testing::TempRoot root;
    CommandResult r = setupfinish(dir);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("Sucessfully updated registry\n", r.out);
  }
  trelmon::testing::TempRoot root;
  const std::string native = root.path() + "/native/inst";
  CommandResult r = setupfinish("'" + native + "'");
  EXPECT_EQ(0, r.code);
  EXPECT_TRUE(fs::is_directory(native + "/log"));
  uint32_t type = 0;
  std::string data;
  ASSERT_TRUE(storedInstallDir(type, data));
  EXPECT_EQ(native + std::string(1, '\0'), data);
}

TEST(Setupfinish, ALogDirectoryThatCannotBeMadeIsReportedAndTheDirectoryStillRegistered) {
  trelmon::testing::TempRoot root;
  // A file stands where the installation's log directory belongs.
  fs::create_directories(root.path() + "/drives/E/Prog/X");
  std::ofstream(root.path() + "/drives/E/Prog/X/log") << "a file";
  CommandResult r = trelmon::testing::run_command(trelmon::testing::build_dir() +
                                                  "/bin/setupfinish 'E:\\Prog\\X' 2>&1 >/dev/null");
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("Failed to create the log directory E:/Prog/X/log\n", r.out);  // on standard error
  r = setupfinish("'E:\\Prog\\X'");
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("Sucessfully updated registry\n", r.out);
  uint32_t type = 0;
  std::string data;
  ASSERT_TRUE(storedInstallDir(type, data));
  EXPECT_EQ(std::string("E:/Prog/X") + '\0', data);
}

TEST(Setupfinish, RegistryFailuresAreReportedAndExitNonZero) {
  // The store cannot be created: a file stands where its directory belongs.
  {
    trelmon::testing::TempRoot root;
    std::ofstream(root.path() + "/registry") << "not a directory";
    CommandResult r = setupfinish("'E:\\Prog\\X'");
    EXPECT_EQ(1, r.code);
    EXPECT_EQ(0u, r.out.rfind("Failed to update registry rc=", 0)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Sucessfully"));
  }
  // The key opens but the value cannot be written: a directory stands where the
  // value's file is renamed to.
  {
    trelmon::testing::TempRoot root;
    reg::RegistryKey* key = nullptr;
    ASSERT_EQ(reg::kRegistryOk, reg::registry_create_key(nullptr, trelmon::tools::kProductRegistryKey, &key));
    reg::registry_close_key(key);
    fs::path keyDir;
    for (const auto& entry : fs::recursive_directory_iterator(root.path() + "/registry")) {
      if (entry.path().filename() == "k.sarnet%20message%20broker") keyDir = entry.path();
    }
    ASSERT_FALSE(keyDir.empty());
    fs::create_directories(keyDir / "v.installdir" / "occupied");
    CommandResult r = setupfinish("'E:\\Prog\\X'");
    EXPECT_EQ(1, r.code);
    EXPECT_EQ(0u, r.out.rfind("Failed to update registry rc=", 0)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Sucessfully"));
  }
}

TEST(InstallerTools, AnswerHelpWithUsageAndVersionWithTheirVersion) {
  trelmon::testing::TempRoot root;
  for (const char* tool : {"detect", "patcher", "frontend", "regtool", "svctool", "hivetool",
                           "cratetool"}) {
    SCOPED_TRACE(tool);
    const std::string program = trelmon::testing::build_dir() + "/bin/" + tool;
    CommandResult help = trelmon::testing::run_command(program + " --help </dev/null 2>&1");
    EXPECT_EQ(0, help.code);
    EXPECT_NE(std::string::npos, help.out.find("Usage: ")) << help.out;
    CommandResult version = trelmon::testing::run_command(program + " --version </dev/null 2>&1");
    EXPECT_EQ(0, version.code);
    EXPECT_EQ(std::string(tool) + " " + trelmon::tools::kInstallerToolsVersion + "\n", version.out);
  }
  EXPECT_TRUE(fs::is_empty(root.path()));  // neither question changes anything
}

}  // namespace
