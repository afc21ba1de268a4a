// hivetool on the command line: dump, get, set, remove, list and its exit codes.
#include <stdio.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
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
  EXPECT_EQ(run("set " + path("deep.hive") + " /Top/X 1"), 1);
  EXPECT_EQ(read_whole_file(path("deep.hive")), "Top\n...Deep=2\n");
}

}  // namespace
