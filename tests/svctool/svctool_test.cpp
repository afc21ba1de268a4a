// svctool from the command line: a service's life, and the refusals in words.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "temp_root.h"
#include "test_io.h"

namespace {

using Outcome = trelmon::testing::CommandResult;

// Runs the built svctool through the shell with its standard error merged into its output, so
// refusal messages can be compared against out. The arguments are spliced in unquoted, so callers
// quote an image themselves, as '/bin/sleep 60' is.
Outcome svctool(const std::string& arguments) {
  return trelmon::testing::run_command(trelmon::testing::build_dir() + "/bin/svctool " + arguments +
                                       " 2>&1");
}

// Polls query every 20 ms for up to 20 s until its output is exactly the state followed by a
// newline. It returns false at the deadline, so a service that never settles fails the test
// instead of hanging it.
bool reachesState(const std::string& name, const std::string& state) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (svctool("query " + name).out == state + "\n") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

TEST(Svctool, InstallStartStopRemove) {
  trelmon::testing::TempRoot root;
  ASSERT_EQ(0, svctool("install Sleeper '/bin/sleep 60'").code);
  // Queried in lower case after installing as Sleeper, so the name lookup ignores case.
  EXPECT_EQ("STOPPED\n", svctool("query sleeper").out);
  ASSERT_EQ(0, svctool("start Sleeper").code);
  // sleep never reports itself running, so it stays START_PENDING until stopped.
  EXPECT_EQ("START_PENDING\n", svctool("query Sleeper").out);

  // A START_PENDING service counts as not stopped, so removal is refused with exit code 1.
  Outcome busy = svctool("remove Sleeper");
  EXPECT_EQ(1, busy.code);
  EXPECT_EQ("svctool: cannot remove service Sleeper: it is not stopped (1056)\n", busy.out);

  ASSERT_EQ(0, svctool("stop Sleeper").code);
  // The state may not read STOPPED right after stop, so it is awaited before the remove.
  EXPECT_TRUE(reachesState("Sleeper", "STOPPED"));
  EXPECT_EQ(0, svctool("remove Sleeper").code);
}

TEST(Svctool, RefusalsNameTheServiceAndTheReason) {
  trelmon::testing::TempRoot root;
  // Prod collides by name with the lower-case prod of the first case. It is never started, so
  // stopping it is refused.
  ASSERT_EQ(0, svctool("install Prod /bin/true").code);
  const struct {
    const char* arguments;
    int code;
    const char* out;
  } cases[] = {
      {"install prod /bin/false", 1, "svctool: cannot install service prod: a service of that name exists (1073)\n"},
      {"stop Prod", 1, "svctool: cannot stop service Prod: it is not running (1062)\n"},
      {"query Absent", 1, "svctool: cannot query service Absent: no such service (1060)\n"},
      {"start Absent", 1, "svctool: cannot start service Absent: no such service (1060)\n"},
  };
  for (const auto& c : cases) {
    Outcome outcome = svctool(c.arguments);
    EXPECT_EQ(c.code, outcome.code) << c.arguments;
    EXPECT_EQ(c.out, outcome.out) << c.arguments;
  }
  // A missing image is a usage error with exit code 2, not a refusal with 1.
  Outcome usage = svctool("install OnlyAName");
  EXPECT_EQ(2, usage.code);
  EXPECT_NE(std::string::npos, usage.out.find("install takes a name and an image")) << usage.out;
}
