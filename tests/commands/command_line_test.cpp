// ttserver's commands refuse a bad command line with exit 2 and a message of the command
// used that names the bad value; a good one gets past its arguments (here, to a store
// that is not there: exit 1).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

// --db naming something that holds no store: every command that opens one says what
// the path is instead, exit 1, and leaves it as it was.
TEST(CommandLine, DbThatIsNoStoreIsNamedForWhatItIs) {
  TempRoot root;
  const std::string dir = root.path();
  std::filesystem::create_directories(dir + "/empty-dir");
  std::filesystem::create_directories(dir + "/other-dir");
  std::ofstream(dir + "/other-dir/notes.txt") << "not a store";
  std::ofstream(dir + "/text.db") << "plain text, and more than sixteen bytes of it";
  std::ofstream(dir + "/short.db") << "tiny";
  std::ofstream(dir + "/empty.db");
  ASSERT_EQ(run_command("sqlite3 " + dir + "/other.db 'CREATE TABLE t(x)'").code, 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo.db").c_str(), 0600), 0);
  struct Case {
    const char* db;
    const char* reader;  // what a reader says after "ttserver <command>: "
    const char* server;  // what a server that makes its store says, if it refuses
  };
  const Case cases[] = {
      {"/empty-dir", "/empty-dir is an empty directory, not a ttserver store", nullptr},
      {"/other-dir", "/other-dir is a directory without a catalogue, not a ttserver store",
       "/other-dir is not a ttserver store (a directory without a catalogue)"},
      {"/text.db", "/text.db is a file that is not a ttserver store (not a SQLite database)", ""},
      {"/short.db", "/short.db is a file that is not a ttserver store (not a SQLite database)", ""},
      {"/empty.db", "/empty.db is an empty file, not a ttserver store", ""},
      {"/other.db", "/other.db is a SQLite database of another program, not a ttserver store", ""},
      {"/fifo.db", "/fifo.db is neither a directory nor a file, not a ttserver store", ""},
      {"/text.db/store", "no store at ", nullptr},  // the rest of its message is made below
  };
  const std::string ttserver = build_dir() + "/bin/ttserver ";
  for (const Case& c : cases) {
    const std::string db = dir + c.db;
    SCOPED_TRACE(db);
    const std::string reader = std::string(c.reader) == "no store at "
                                   ? "no store at " + db + ": " + dir + "/text.db is a file, not a directory"
                                   : dir + c.reader;
    for (const char* command : {"check", "query", "export", "prune --before 1"}) {
      CommandResult r = run_command(ttserver + command + " --db " + db + " 2>&1");
      EXPECT_EQ(r.code, 1) << command << ": " << r.out;
      const std::string name = std::string(command).substr(0, std::string(command).find(' '));
      EXPECT_EQ(r.out, "ttserver " + name + ": " + reader + "\n") << command;
    }
    CommandResult viewer = run_command(ttserver + "--no-listen --http 127.0.0.1:0 --db " + db + " 2>&1");
    EXPECT_EQ(viewer.code, 1) << viewer.out;
    EXPECT_EQ(viewer.out, "ttserver: " + reader + "\n");
    if (c.server == nullptr) continue;  // a server makes its store there
    const std::string server = *c.server ? dir + c.server : reader;
    CommandResult serve = run_command(ttserver + "--listen tcp:127.0.0.1:0 --db " + db + " 2>&1");
    EXPECT_EQ(serve.code, 1) << serve.out;
    EXPECT_EQ(serve.out, "ttserver: " + server + "\n");
  }
  // A path beneath a file cannot be made either.
  CommandResult beneath = run_command(ttserver + "--listen tcp:127.0.0.1:0 --db " + dir + "/text.db/store 2>&1");
  EXPECT_EQ(beneath.code, 1);
  EXPECT_EQ(beneath.out, "ttserver: cannot make a store at " + dir + "/text.db/store: " + dir +
                             "/text.db is a file, not a directory\n");
  // The other program's database is left as it was, not taken over as a store.
  EXPECT_EQ(run_command("sqlite3 " + dir + "/other.db .tables").out, "t\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/other.db.upgrade"));
  // A directory where a file is to be written is named as such (exit 2, as a bad
  // argument); a backup, itself a store directory, refuses any DEST that exists.
  CommandResult otlp = run_command(ttserver + "export --format otlp --output " + dir + "/empty-dir 2>&1");
  EXPECT_EQ(otlp.code, 2);
  EXPECT_NE(otlp.out.find(dir + "/empty-dir is a directory"), std::string::npos) << otlp.out;
  CommandResult backup = run_command(ttserver + "backup --db " + dir + "/empty.db " + dir + "/empty-dir 2>&1");
  EXPECT_EQ(backup.code, 1);
  EXPECT_NE(backup.out.find(dir + "/empty-dir exists; a backup goes to a new path"), std::string::npos) << backup.out;
}

TEST(CommandLine, HelpListsEveryCommand) {
  CommandResult r = run_command(build_dir() + "/bin/ttserver --help");
  EXPECT_EQ(r.code, 0);
  for (const char* command : {"query", "export", "check", "prune", "passwd"})
    EXPECT_NE(r.out.find(std::string("ttserver ") + command + " "), std::string::npos) << command;
}

}  // namespace
}  // namespace trelmon::testing
