// hivetool on the command line: dump, get, set, remove, list and its exit codes.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "temp_root.h"
#include "test_io.h"

namespace {

using trelmon::testing::build_dir;
using trelmon::testing::TempRoot;

using trelmon::testing::read_whole_file;

class Hivetool : public ::testing::Test {
 protected:
  TempRoot root_;
  std::string out_;
  std::string err_;

  std::string path(const std::string& name) const { return root_.path() + "/" + name; }
  // Runs hivetool with the arguments (shell words); keeps stdout and stderr.
  int run(const std::string& args) {
    std::string cmd = build_dir() + "/bin/hivetool " + args + " 2>" + path("stderr");
    trelmon::testing::CommandResult result = trelmon::testing::run_command(cmd);
    out_ = result.out;
    err_ = read_whole_file(path("stderr"));
    return result.code;
  }
};

TEST_F(Hivetool, DumpWritesWhatTheWriterWouldSave) {
  std::ofstream(path("a.hive")) << "Product\n. LongName = \"Prod\"\r\nP=1\nQ=2\nR=3\n";
  EXPECT_EQ(run("dump " + path("a.hive")), 0);
  EXPECT_EQ(out_, "Product\n.LongName=Prod\nR=3\nQ=2\nP=1\n");

  std::ofstream(path("deep.hive")) << "Top\n.Kept=1\n...Deep=2\nLost=3\n";
  EXPECT_EQ(run("dump " + path("deep.hive")), 1);
  EXPECT_EQ(out_, "Top\n.Kept=1\n");
  EXPECT_EQ(err_, "Error loading hive " + path("deep.hive") + " (line 3)\n");

  EXPECT_EQ(run("dump " + path("missing.hive")), 2);
  EXPECT_EQ(run("frobnicate " + path("a.hive")), 2);
  EXPECT_EQ(run(""), 2);
  EXPECT_EQ(run("--help"), 0);
  EXPECT_NE(out_.find("Usage: hivetool"), std::string::npos);
}

TEST_F(Hivetool, EditsThroughPaths) {
  std::string f = path("m.hive");
  EXPECT_EQ(run("set " + f + " /Components/core/CurrentRevision 3"), 0);  // creates the file
  EXPECT_EQ(run("set " + f + " '/Files/bin\\/x.dll' 'D:\\Prod\\bin'"), 0);
  EXPECT_EQ(run("get " + f + " Components/core/CurrentRevision"), 0);
  EXPECT_EQ(out_, "3\n");
  EXPECT_EQ(run("list " + f + " /Files"), 0);
  EXPECT_EQ(out_, "bin\\/x.dll=D:\\Prod\\bin\n");
  EXPECT_EQ(run("list " + f), 0);
  EXPECT_EQ(out_, "Components\nFiles\n");
  EXPECT_EQ(run("set " + f + " /Components 1"), 1);  // a branch stays a branch
  EXPECT_EQ(run("get " + f + " /Components"), 1);
  EXPECT_EQ(run("remove " + f + " /Components"), 0);
  EXPECT_EQ(run("remove " + f + " /Components"), 1);
  EXPECT_EQ(read_whole_file(f), "Files\n.bin\\/x.dll=D:\\Prod\\bin\n");

  // A file that was not read completely is never rewritten.
  std::ofstream(path("deep.hive")) << "Top\n...Deep=2\n";
  EXPECT_EQ(run("set " + path("deep.hive") + " /Top/X 1"), 2);
  EXPECT_EQ(read_whole_file(path("deep.hive")), "Top\n...Deep=2\n");
}

TEST_F(Hivetool, SetRefusesWhatWouldNotReadBack) {
  const std::string before = "Product\n.Name=x\n";
  struct Case {
    const char* path;
    std::string value;
    const char* reason;
  };
  const Case cases[] = {
      {"/Product/.hidden", "1", "starts with a dot"},
      {"'/Product/ lead'", "1", "starts with a dot or a blank"},
      {"/Product/trail' '", "1", "ends with a blank"},
      {"/Product/a=b", "1", "contains \"=\""},
      {"'/x=y/z'", "1", "contains \"=\""},
      {"'/#include other'", "1", "#include"},
      {"'/Product/back\\'", "1", "ends with a backslash"},
      {"/Product/V", "'  padded'", "starts with a blank"},
      {"/Product/V", "'\"quoted'", "double quote"},
      {"/Product/V", std::string(1100, 'v'), "longer than the 1022"},
  };
  for (const Case& c : cases) {
    std::ofstream(path("r.hive"), std::ios::binary) << before;
    EXPECT_EQ(run("set " + path("r.hive") + " " + c.path + " " + c.value), 2) << c.path;
    EXPECT_NE(err_.find(c.reason), std::string::npos) << c.path << ": " << err_;
    EXPECT_EQ(read_whole_file(path("r.hive")), before) << c.path;
  }
  // What the format can hold goes through: escaped "=" and "/", inner blanks and quotes.
  EXPECT_EQ(run("set " + path("r.hive") + " '/Product/a\\=b' 'in \"side\" '"), 0) << err_;
  EXPECT_EQ(run("get " + path("r.hive") + " '/Product/a\\=b'"), 0);
  EXPECT_EQ(out_, "in \"side\" \n");
}

TEST_F(Hivetool, RewriteRefusedWhenTheFileWasNotReadFaithfully) {
  std::string random;
  unsigned seed = 12345;
  for (int i = 0; i < 100000; i++) {
    seed = seed * 1103515245u + 12345u;
    random += static_cast<char>(seed >> 16);
  }
  struct Case {
    const char* name;
    std::string text;
    const char* reason;   // on set
    const char* warning;  // on dump
  };
  const Case cases[] = {
      {"nul.hive", std::string("A=1\nB=x\0y\nC=3\n", 13), "line 2 holds a NUL byte",
       "line 2 holds a NUL byte"},
      {"long.hive", "A=1\nB=" + std::string(10 << 20, 'x') + "\nC=3\n",
       "line 2 is longer than", "line 2 is longer than"},
      {"include.hive", "A=1\n#include other.hive\n", "line 2 is an #include",
       "line 2 is an #include"},
      {"binary.hive", random, "not changed", ""},
  };
  for (const Case& c : cases) {
    std::ofstream(path(c.name), std::ios::binary) << c.text;
    EXPECT_EQ(run("set " + path(c.name) + " /New 1"), 2) << c.name;
    EXPECT_NE(err_.find(c.reason), std::string::npos) << c.name << ": " << err_;
    EXPECT_EQ(run("remove " + path(c.name) + " /A"), 2) << c.name;
    EXPECT_TRUE(read_whole_file(path(c.name)) == c.text) << c.name;
    // Reading goes on, and says what it could not read faithfully.
    EXPECT_NE(run("dump " + path(c.name)), 2) << c.name;
    EXPECT_NE(err_.find(c.warning), std::string::npos) << c.name << ": " << err_;
  }
  EXPECT_EQ(run("get " + path("nul.hive") + " C"), 0);
  EXPECT_EQ(out_, "3\n");

  // A value that came in quoted with leading blanks would lose them on a rewrite.
  std::ofstream(path("quoted.hive")) << "A=\"  x\"\n";
  EXPECT_EQ(run("set " + path("quoted.hive") + " B 1"), 2);
  EXPECT_NE(err_.find("entry /A would not read back"), std::string::npos) << err_;
}

TEST_F(Hivetool, ConcurrentWritersLoseNothing) {
  std::string f = path("c.hive");
  std::string tool = build_dir() + "/bin/hivetool ";
  auto loop = [&](const char* prefix) {
    return "(for i in $(seq 100); do " + tool + "set " + f + " /" + prefix + "$i $i || echo fail; done)";
  };
  auto r = trelmon::testing::run_command(loop("a") + " & " + loop("b") + " & wait");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(run("list " + f), 0);
  EXPECT_EQ(std::count(out_.begin(), out_.end(), '\n'), 200);

  // A writer that cannot get the lock in time says so and changes nothing.
  int fd = open((f + ".lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::string before = read_whole_file(f);
  EXPECT_EQ(run("--lock-wait 0.2 set " + f + " /late 1"), 2);
  EXPECT_NE(err_.find("another writer"), std::string::npos) << err_;
  EXPECT_EQ(read_whole_file(f), before);
  close(fd);
  EXPECT_EQ(run("--lock-wait 0.2 set " + f + " /late 1"), 0);
}

TEST_F(Hivetool, SymbolicLinkStaysALink) {
  ASSERT_EQ(mkdir(path("real").c_str(), 0777), 0);
  std::ofstream(path("real/m.hive")) << "A=1\n";
  ASSERT_EQ(symlink("real/m.hive", path("link.hive").c_str()), 0);
  EXPECT_EQ(run("set " + path("link.hive") + " B 2"), 0) << err_;
  struct stat st {};
  ASSERT_EQ(lstat(path("link.hive").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_whole_file(path("real/m.hive")), "A=1\nB=2\n");
  // A link to a file not made yet: the file is made where the link points.
  ASSERT_EQ(symlink("real/new.hive", path("dangling.hive").c_str()), 0);
  EXPECT_EQ(run("set " + path("dangling.hive") + " C 3"), 0) << err_;
  EXPECT_EQ(read_whole_file(path("real/new.hive")), "C=3\n");
}

TEST_F(Hivetool, KilledSavesLeaveALoadableHive) {
  // Big enough that a save takes a while, so kills land in every part of it.
  std::string f = path("k.hive");
  {
    std::ofstream out(f);
    for (int i = 0; i < 20000; i++) out << "Entry" << i << "=" << std::string(40, 'x') << "\n";
  }
  std::string tool = build_dir() + "/bin/hivetool";
  std::mt19937 random(7);
  long entries = 20000;
  int killed = 0;
  for (int round = 0; round < 40; round++) {
    std::string name = "/Round" + std::to_string(round);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl(tool.c_str(), "hivetool", "set", f.c_str(), name.c_str(), "1", (char*)nullptr);
      _exit(127);
    }
    // The pause only picks the moment of the kill.
    usleep(std::uniform_int_distribution<useconds_t>(0, 80000)(random));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(run("dump " + f), 0) << "round " << round << ": " << err_;
    // The old file or the new one: nothing lost, at most the one entry gained, and
    // surely gained when the writer got to report success.
    long now = std::count(out_.begin(), out_.end(), '\n');
    bool done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ASSERT_TRUE(now == entries + 1 || (now == entries && !done)) << "round " << round << ": " << now;
    entries = now;
    if (!done) killed++;
  }
  EXPECT_GT(killed, 0);
  // The next save removes what killed saves left behind.
  EXPECT_EQ(run("set " + f + " /Last 1"), 0);
  DIR* dir = opendir(root_.path().c_str());
  ASSERT_NE(dir, nullptr);
  while (struct dirent* entry = readdir(dir))
    EXPECT_EQ(std::string(entry->d_name).find(".tmp."), std::string::npos) << entry->d_name;
  closedir(dir);
}

}  // namespace
