// ttserver's commands refuse a bad command line with exit 2 and a message of the command
// used that names the bad value; a good one gets past its arguments (here, to a store
// that is not there: exit 1).
#include <gtest/gtest.h>

#include "temp_root.h"
#include "test_io.h"

namespace trelmon::testing {
namespace {

struct Row {
  const char* args;      // after "ttserver"
  int code;
  const char* message;   // in what ttserver says
};

TEST(CommandLine, EachCommandNamesWhatItRefuses) {
  TempRoot root;
  const std::string db = " --db " + root.path() + "/none.db";
  const Row rows[] = {
      {"prune --before yesterday", 2, "ttserver prune: bad time 'yesterday' for --before"},
      {"prune --before 2026-02-30", 2, "ttserver prune: bad time '2026-02-30' for --before"},
      {"prune --before 2026-04-31T10:00", 2, "bad time '2026-04-31T10:00'"},
      {"prune --before 2026-01-01T24:00:00", 2, "bad time '2026-01-01T24:00:00'"},
      {"query --since 2026-13-01", 2, "ttserver query: bad time '2026-13-01' for --since"},
      {"export --until 2025-02-29", 2, "ttserver export: bad time '2025-02-29' for --until"},
      {"prune --before 1 --before 2", 2, "ttserver prune: --before is given twice"},
      {"export --db a --db b", 2, "ttserver export: --db is given twice"},
      {"--http 127.0.0.1:0 --http 127.0.0.1:1", 2, "ttserver: --http is given twice"},
      {"--no-listen --http 127.0.0.1:0 --retention 30d", 2, "--retention"},
      {"--retention 30", 2, "ttserver: bad retention '30' for --retention"},
      {"export --limit ten", 2, "ttserver export: bad number 'ten' for --limit"},
      {"export --output x.pb", 2, "ttserver export: --output goes with --format otlp"},
      {"check --flow x", 2, "ttserver check: unknown option '--flow'"},
      {"query --flow", 2, "ttserver query: --flow needs a value"},
      {"passwd onlyafile", 2, "ttserver passwd: expected a password file and a user name"},
      {"sideways", 2, "ttserver: unexpected argument 'sideways'"},
      // Days that exist, a leap day among them, get past the arguments.
      {"prune --before 2024-02-29", 1, "ttserver prune: "},
      {"export --since 2026-12-31T23:59:59Z --until 1900000000", 1, "ttserver export: "},
  };
  const std::string ttserver = build_dir() + "/bin/ttserver ";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    CommandResult r = run_command(ttserver + row.args + (row.code == 1 ? db : "") + " 2>&1");
    EXPECT_EQ(r.code, row.code) << r.out;
    EXPECT_NE(r.out.find(row.message), std::string::npos) << r.out;
    // A refusal shows the usage of the command used, not another's.
    if (row.code == 2) {
      const std::string words(row.args);
      const std::string command = words.compare(0, 2, "--") == 0 || words == "sideways" ? "ttserver ["
                                  : "ttserver " + words.substr(0, words.find(' '));
      EXPECT_NE(r.out.find("usage: " + command), std::string::npos) << r.out;
    }
  }
}

TEST(CommandLine, HelpListsEveryCommand) {
  CommandResult r = run_command(build_dir() + "/bin/ttserver --help");
  EXPECT_EQ(r.code, 0);
  for (const char* command : {"query", "export", "check", "prune", "passwd"})
    EXPECT_NE(r.out.find(std::string("ttserver ") + command + " "), std::string::npos) << command;
}

}  // namespace
}  // namespace trelmon::testing
