// regtool from the command line: output, exit codes and the store it changes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/registry.h"
#include "temp_root.h"
#include "test_io.h"

namespace {

using Outcome = trelmon::testing::CommandResult;

// Runs regtool with the given (shell-quoted) arguments; stderr goes to /dev/null
// unless asked for.
Outcome regtool(const std::string& arguments, bool captureErrors = false) {
  // The arguments are pasted into a shell command, so callers quote paths that hold spaces or
  // backslashes; with captureErrors, stderr is merged into out.
  std::string command = trelmon::testing::build_dir() + "/bin/regtool " + arguments +
                        (captureErrors ? " 2>&1" : " 2>/dev/null");
  return trelmon::testing::run_command(command);
}

// Single-quoted for the shell, since the path holds backslashes and spaces.
const char kKey[] = "'SOFTWARE\\Orvik\\Halden\\Quorel\\Sarnet Message Broker'";

}  // namespace

TEST(Regtool, SetQueryListDelete) {
  trelmon::testing::TempRoot root;
  // Nothing is set yet in this root's store, so query exits 1, the not-found code.
  EXPECT_EQ(1, regtool(std::string("query ") + kKey + " InstallDir").code);

  EXPECT_EQ(0, regtool(std::string("set ") + kKey + " InstallDir --string 'C:\\Prod Dir'").code);
  // An HKLM prefix and all-lower-case key and value names find the value set above.
  Outcome query = regtool(std::string("query 'HKLM\\software\\orvik\\halden\\quorel\\sarnet message broker' installdir"));
  EXPECT_EQ(0, query.code);
  EXPECT_EQ("C:\\Prod Dir\n", query.out);

  EXPECT_EQ(0, regtool(std::string("set ") + kKey + " Count --dword 0x10").code);
  EXPECT_EQ(0, regtool(std::string("set ") + kKey + " Path --expand '%SystemRoot%\\x'").code);
  // The dword given as 0x10 prints in decimal, and --expand data comes back with %SystemRoot%
  // unexpanded.
  EXPECT_EQ("16\n", regtool(std::string("query ") + kKey + " count").out);
  EXPECT_EQ("%SystemRoot%\\x\n", regtool(std::string("query ") + kKey + " path").out);

  Outcome list = regtool("list 'SOFTWARE\\Orvik\\Halden'");
  EXPECT_EQ(0, list.code);
  // Listing a key that holds only subkeys prints each subkey with a trailing backslash.
  EXPECT_EQ("Quorel\\\n", list.out);
  list = regtool(std::string("list ") + kKey);
  // Values print as name, type and data separated by tabs, in name order rather than the order
  // they were set.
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
  // A key with subkeys cannot be deleted without --tree; the refusal exits 2, not 1.
  EXPECT_EQ(2, regtool("delete 'SOFTWARE\\Orvik'").code);  // has subkeys
  EXPECT_EQ(0, regtool("delete 'SOFTWARE\\Orvik' --tree").code);
  EXPECT_EQ(1, regtool("list 'SOFTWARE\\Orvik'").code);
}

TEST(Regtool, UsageErrorsExitWithTwo) {
  trelmon::testing::TempRoot root;
  Outcome help = regtool("--help");
  EXPECT_EQ(0, help.code);
  EXPECT_NE(std::string::npos, help.out.find("Usage: regtool"));

  // Empty, missing or surplus arguments, an unknown command, a dword of 2^32 or below 0, --binary
  // data and --string without data: each exits 2 with a message starting "regtool: ".
  const char* const bad[] = {"", "list", "frobnicate KEY", "query KEY", "set KEY V --dword 4294967296",
                             "set KEY V --dword -1", "set KEY V --binary 00", "set KEY V --string",
                             "delete KEY A B"};
  for (const char* arguments : bad) {
    Outcome run = regtool(arguments, true);
    EXPECT_EQ(2, run.code) << arguments;
    EXPECT_NE(std::string::npos, run.out.find("regtool: ")) << arguments;
  }
  // A well-formed request for a missing key still exits 1, not 2.
  EXPECT_EQ(1, regtool("list 'SOFTWARE\\Missing'").code);
}

TEST(Regtool, UnusableRootIsReportedAsSuch) {
  trelmon::testing::TempRoot root;
  // A regular file where a directory is needed makes the store unusable, both at the file itself
  // and below it.
  std::ofstream(root.path() + "/file") << "x";
  for (const std::string& under : {root.path() + "/file/root", root.path() + "/file"}) {
    for (const char* arguments : {"list SOFTWARE", "set SOFTWARE V --dword 1"}) {
      // TRELMON_ROOT on the command line points regtool's store at the unusable place.
      Outcome run = trelmon::testing::run_command("TRELMON_ROOT=" + under + " " +
                                          trelmon::testing::build_dir() + "/bin/regtool " +
                                          arguments + " 2>&1");
      EXPECT_EQ(2, run.code) << under << " " << arguments;
      EXPECT_NE(std::string::npos, run.out.find("the store cannot be used")) << run.out;
      // The failure must not be reported as a missing key.
      EXPECT_EQ(std::string::npos, run.out.find("not found")) << run.out;
    }
  }
}

TEST(Regtool, NumbersNamesAndDamagedValues) {
  trelmon::testing::TempRoot root;
  // A leading zero is a decimal digit; 0x is hexadecimal.
  const std::pair<const char*, const char*> numbers[] = {{"010", "10\n"}, {"0x1F", "31\n"}, {"0", "0\n"}};
  // Each value is read back as decimal text, so 0x1F shows as 31.
  for (const auto& [given, shown] : numbers) {
    EXPECT_EQ(0, regtool(std::string("set SOFTWARE N --dword ") + given).code) << given;
    EXPECT_EQ(shown, regtool("query SOFTWARE N").out) << given;
  }
  // No hex digits after 0x, a letter after decimal digits, an exponent, or a leading space: each
  // is a usage error.
  for (const char* bad : {"0x", "08x", "1e3", " 1"}) {
    EXPECT_EQ(2, regtool(std::string("set SOFTWARE N --dword '") + bad + "'").code) << bad;
  }

  // A key path the store cannot hold leaves nothing behind.
  std::string deep = "SOFTWARE\\Deep";
  // Adds 3000 levels of "\a" below SOFTWARE\Deep.
  for (int i = 0; i < 3000; i++) deep += "\\a";
  Outcome refused = regtool("set '" + deep + "' V --dword 1", true);
  EXPECT_EQ(2, refused.code);
  EXPECT_NE(std::string::npos, refused.out.find("too deep (87)")) << refused.out.substr(0, 400);
  // The refusal leaves not even SOFTWARE\Deep behind.
  EXPECT_EQ(1, regtool("list SOFTWARE\\Deep").code);
  // So does a value name too long for it, even under a key not made yet.
  EXPECT_EQ(2, regtool("set SOFTWARE\\New " + std::string(300, 'n') + " --dword 1").code);
  EXPECT_EQ(1, regtool("list SOFTWARE\\New").code);

  // A damaged value file is reported as damaged by query and list.
  ASSERT_EQ(0, regtool("set SOFTWARE Good --string fine").code);
  ASSERT_EQ(0, regtool("set SOFTWARE Broken --string soon").code);
  // Each value is a file under the store's registry directory; the path shows the key and value
  // names in lower case.
  std::string file = root.path() + "/registry/HKLM/k.software/v.broken";
  std::string content = trelmon::testing::read_whole_file(file);
  ASSERT_FALSE(content.empty());
  // Dropping the last two bytes damages the file.
  std::ofstream(file, std::ios::binary) << content.substr(0, content.size() - 2);
  Outcome query = regtool("query SOFTWARE Broken", true);
  EXPECT_EQ(2, query.code);
  EXPECT_NE(std::string::npos, query.out.find("value Broken of key SOFTWARE: its file is damaged"))
      << query.out;
  // list still prints the readable values and names the damaged one, but exits 2.
  Outcome list = regtool("list SOFTWARE", true);
  EXPECT_EQ(2, list.code);
  EXPECT_NE(std::string::npos, list.out.find("Good\tREG_SZ\tfine\n")) << list.out;
  EXPECT_NE(std::string::npos, list.out.find("value broken of key SOFTWARE is damaged")) << list.out;
  // Damage to one value does not change the not-found answer for another.
  EXPECT_EQ(1, regtool("query SOFTWARE Absent").code);
}

TEST(Regtool, DeleteThroughAReadHandleIsDenied) {
  trelmon::testing::TempRoot root;
  using namespace trelmon::platform;
  ASSERT_EQ(0, regtool("set 'SOFTWARE\\Orvik\\Child' V --string x").code);
  RegistryKey* key = nullptr;
  ASSERT_EQ(kRegistryOk, registry_open_key(nullptr, "SOFTWARE\\Orvik", RegistryAccess::read, &key));
  // Both delete calls are refused through a read handle, and the query below shows that Child is
  // still there.
  EXPECT_EQ(kRegistryAccessDenied, registry_delete_key(key, "Child"));
  EXPECT_EQ(kRegistryAccessDenied, registry_delete_tree(key, "Child"));
  registry_close_key(key);
  EXPECT_EQ("x\n", regtool("query 'SOFTWARE\\Orvik\\Child' V").out);
  // The same deletion through a write handle succeeds.
  ASSERT_EQ(kRegistryOk, registry_open_key(nullptr, "SOFTWARE\\Orvik", RegistryAccess::write, &key));
  EXPECT_EQ(kRegistryOk, registry_delete_tree(key, "Child"));
  registry_close_key(key);
}
