/*
 * Tests command-line splitting and process launching. split_command_line follows the Windows
 * quoting and backslash rules. process_run starts a command in a Windows-style working directory
 * and reports either its exit code or a Windows-style start error. shell_first_line captures the
 * first line a command prints into a fixed buffer.
 */
#include "platform/processes.h"

#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "temp_root.h"

namespace trelmon::platform {
namespace {

TEST(SplitCommandLine, FollowsTheWindowsRules) {
  using V = std::vector<std::string>;
  struct Case {
    const char* line;
    V words;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"  prog \t a  ", {"prog", "a"}},
      {"\"C:\\Program Files\\p.exe\" x", {"C:\\Program Files\\p.exe", "x"}},
      {"C:\\dir\\p.exe \"a b\" c", {"C:\\dir\\p.exe", "a b", "c"}},
      {"p a\\\\b", {"p", "a\\\\b"}},             // backslashes without a quote stay
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},       // 2n backslashes + quote: n, then a quoted part
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},         // 2n+1: n and a literal quote
      {"p \\\"x\\\"", {"p", "\"x\""}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},           // "" inside quotes is a quote
      {"p \"\"", {"p", ""}},
      {"p \"unterminated arg", {"p", "unterminated arg"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
  }
}

TEST(ProcessRun, RunsInTheDirectoryAndReportsTheExitCode) {
  testing::TempRoot root;
  ASSERT_TRUE(make_directories(native_path("D:\\work")));
  ProcessOptions options;
  options.working_directory = "D:\\work";
  uint32_t code = 99;
  // After splitting, the quoted shell script is one argument. pwd writes the native form of
  // D:\work, which shows that the working directory went through native_path.
  ASSERT_EQ(process_run("/bin/sh -c \"pwd > here.txt; exit 7\"", options, &code), kProcessOk);
  EXPECT_EQ(code, 7u);
  std::string here;
  ASSERT_TRUE(read_file(native_path("D:\\work\\here.txt"), here));
  EXPECT_EQ(here, native_path("D:\\work") + "\n");

  // A child killed by a signal reports 128 + the signal.
  ASSERT_EQ(process_run("/bin/sh -c \"kill -9 $$\"", ProcessOptions(), &code), kProcessOk);
  // 137 is 128 plus signal 9, the SIGKILL the shell sent itself.
  EXPECT_EQ(code, 137u);
}

TEST(ProcessRun, ReportsStartFailuresAsWindowsErrors) {
  testing::TempRoot root;
  ASSERT_TRUE(make_directories(native_path("D:\\bin")));
  ASSERT_TRUE(write_file_atomically(native_path("D:\\bin\\data.txt"), "not a program"));
  ::chmod(native_path("D:\\bin\\data.txt").c_str(), 0644);
  uint32_t code = 0;
  EXPECT_EQ(process_run("D:\\bin\\missing.exe", ProcessOptions(), &code), kProcessFileNotFound);
  // An empty command line is a parameter error rather than a missing file.
  EXPECT_EQ(process_run("", ProcessOptions(), &code), kProcessInvalidParameter);
  ProcessOptions nowhere;
  nowhere.working_directory = "D:\\nowhere";
  // A missing working directory gets its own error, distinct from a missing program.
  EXPECT_EQ(process_run("/bin/true", nowhere, &code), kProcessBadDirectory);
  // Running as root, execute permission is still required of a plain file.
  EXPECT_EQ(process_run("D:\\bin\\data.txt", ProcessOptions(), &code), kProcessAccessDenied);
}

TEST(ShellFirstLine, ReadsTheFirstLineOfAWindowsPathProgram) {
  testing::TempRoot root;
  ASSERT_TRUE(make_directories(native_path("D:\\Prod dir\\bin")));
  const std::string tool = native_path("D:\\Prod dir\\bin\\tool");
  ASSERT_TRUE(write_file_atomically(tool, "#!/bin/sh\necho \"v=$1\"\necho second\n"));
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  char buf[128];
  int err = -1;
  // The quoted program path has a space in it. The return value 1 means a line was captured with
  // its newline, and the second echo line is not kept.
  EXPECT_EQ(shell_first_line("\"D:\\Prod dir\\bin\\tool\" 7.1", buf, sizeof buf, &err), 1);
  EXPECT_STREQ(buf, "v=7.1\n");

  // A short buffer keeps what fits, terminated.
  char small[4];
  // Four bytes hold three characters and the terminating NUL, so "v=7.1\n" is cut to "v=7".
  EXPECT_EQ(shell_first_line("\"D:\\Prod dir\\bin\\tool\" 7.1", small, sizeof small, &err), 1);
  EXPECT_STREQ(small, "v=7");

  // A program that prints nothing gives 0, an empty buffer and an error value of 0.
  EXPECT_EQ(shell_first_line("/bin/true", buf, sizeof buf, &err), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(err, 0);
  // A missing program prints nothing on standard output either.
  EXPECT_EQ(shell_first_line("D:\\nothing.exe", buf, sizeof buf, &err), 0);
}

}  // namespace
}  // namespace trelmon::platform
