// regtool from the command line: output, exit codes and the store it changes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "platform/registry.h"
#include "temp_root.h"
#include "test_io.h"

namespace {

using Outcome = trelmon::testing::CommandResult;

// Runs regtool with the given (shell-quoted) arguments; stderr goes to /dev/null
// unless asked for.
Outcome regtool(const std::string& arguments, bool captureErrors = false) {
  std::string command = trelmon::testing::build_dir() + "/bin/regtool " + arguments +
                        (captureErrors ? " 2>&1" : " 2>/dev/null");
  return trelmon::testing::run_command(command);
}

const char kKey[] = "'SOFTWARE\\Orvik\\Halden\\Quorel\\Sarnet Message Broker'";

}  // namespace

TEST(Regtool, SetQueryListDelete) {
  trelmon::testing::TempRoot root;
  EXPECT_EQ(1, regtool(std::string("query ") + kKey + " InstallDir").code);

  EXPECT_EQ(0, regtool(std::string("set ") + kKey + " InstallDir --string 'C:\\Prod Dir'").code);
  Outcome query = regtool(std::string("query 'HKLM\\software\\orvik\\halden\\quorel\\sarnet message broker' installdir"));
  EXPECT_EQ(0, query.code);
  EXPECT_EQ("C:\\Prod Dir\n", query.out);

  EXPECT_EQ(0, regtool(std::string("set ") + kKey + " Count --dword 0x10").code);
  EXPECT_EQ(0, regtool(std::string("set ") + kKey + " Path --expand '%SystemRoot%\\x'").code);
  EXPECT_EQ("16\n", regtool(std::string("query ") + kKey + " count").out);
  EXPECT_EQ("%SystemRoot%\\x\n", regtool(std::string("query ") + kKey + " path").out);

  Outcome list = regtool("list 'SOFTWARE\\Orvik\\Halden'");
  EXPECT_EQ(0, list.code);
  EXPECT_EQ("Quorel\\\n", list.out);
  list = regtool(std::string("list ") + kKey);
  EXPECT_EQ("Count\tREG_DWORD\t16\nInstallDir\tREG_SZ\tC:\\Prod Dir\nPath\tREG_EXPAND_SZ\t%SystemRoot%\\x\n", list.out);

  // The store is the one the library reads.
  trelmon::platform::RegistryKey* key = nullptr;
  ASSERT_EQ(0, trelmon::platform::registry_open_key(nullptr, "SOFTWARE\\Orvik\\Halden\\Quorel\\Sarnet Message Broker",
                                                    trelmon::platform::RegistryAccess::read, &key));
  std::string text;
  EXPECT_EQ(0, trelmon::platform::registry_query_string(key, "InstallDir", text));
  EXPECT_EQ("C:\\Prod Dir", text);
  trelmon::platform::registry_close_key(key);

  EXPECT_EQ(0, regtool(std::string("delete ") + kKey + " Count").code);
  EXPECT_EQ(1, regtool(std::string("delete ") + kKey + " Count").code);
  EXPECT_EQ(2, regtool("delete 'SOFTWARE\\Orvik'").code);  // has subkeys
  EXPECT_EQ(0, regtool("delete 'SOFTWARE\\Orvik' --tree").code);
  EXPECT_EQ(1, regtool("list 'SOFTWARE\\Orvik'").code);
}

TEST(Regtool, UsageErrorsExitWithTwo) {
  trelmon::testing::TempRoot root;
  Outcome help = regtool("--help");
  EXPECT_EQ(0, help.code);
  EXPECT_NE(std::string::npos, help.out.find("Usage: regtool"));

  const char* const bad[] = {"", "list", "frobnicate KEY", "query KEY", "set KEY V --dword 4294967296",
                             "set KEY V --dword -1", "set KEY V --binary 00", "set KEY V --string",
                             "delete KEY A B"};
  for (const char* arguments : bad) {
    Outcome run = regtool(arguments, true);
    EXPECT_EQ(2, run.code) << arguments;
    EXPECT_NE(std::string::npos, run.out.find("regtool: ")) << arguments;
  }
  EXPECT_EQ(1, regtool("list 'SOFTWARE\\Missing'").code);
}
