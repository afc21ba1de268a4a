// The installation as a whole: cmake --install lays out bin/, lib/, config/ and log/;
// the installed setupfinish registers it; the installed front end runs the installed
// detect, whose suggestion reaches the next program as its INSTALLDIR answer; and the
// installed configuration file, with its settings uncommented, changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "binding/ThreadLibrary.h"
#include "support/ConfigManager.h"
#include "support/ConfigReader.h"
#include "temp_root.h"
#include "test_io.h"

namespace {

namespace fs = std::filesystem;
using trelmon::testing::build_dir;
using trelmon::testing::CommandResult;
using trelmon::testing::read_whole_file;
using trelmon::testing::run_command;
using namespace trelmon::domains::mb::userexit;

// Installs the build tree under <temporary root>/inst once for the whole suite.
class Installation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new trelmon::testing::TempRoot();
    prefix_ = root_->path() + "/inst";
    CommandResult r = run_command(std::string(TRELMON_CMAKE_COMMAND) + " --install '" +
                                  build_dir() + "' --prefix '" + prefix_ + "' 2>&1");
    installed_ = r.code == 0;
    if (!installed_) std::fprintf(stderr, "cmake --install failed:\n%s", r.out.c_str());
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(installed_); }

  static trelmon::testing::TempRoot* root_;
  static std::string prefix_;
  static bool installed_;
};

trelmon::testing::TempRoot* Installation::root_ = nullptr;
std::string Installation::prefix_;
bool Installation::installed_ = false;

TEST_F(Installation, LaysOutTheProductAndItsTools) {
  for (const char* program : {"setupfinish", "detect", "frontend", "regtool", "hivetool"}) {
    EXPECT_EQ(0, ::access((prefix_ + "/bin/" + program).c_str(), X_OK)) << program;
  }
  for (const char* library : {"libtrelplat.so", "libmtcompat.so", "libcorbel.so"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix_ + "/lib/" + library)) << library;
  }
  EXPECT_TRUE(fs::is_regular_file(prefix_ + "/config/broxqavo.cfg"));
  EXPECT_TRUE(fs::is_directory(prefix_ + "/log"));
  // Tests and their helpers stay in the build tree.
  EXPECT_FALSE(fs::exists(prefix_ + "/bin/fe_probe"));
  EXPECT_FALSE(fs::exists(prefix_ + "/bin/setupfinish_tests"));
}

TEST_F(Installation, SetupfinishRegistersItAndDetectSuggestsItThroughTheFrontEnd) {
  const std::string bin = prefix_ + "/bin/";
  // Before registration the suggestion is the default directory.
  CommandResult before = run_command("env -u FERRIN_HOME -u SystemDrive " + bin + "detect");
  EXPECT_EQ("<SETVAR var=installdir value=\"?C:/Orvik/Tovra/KELDA/qzr/hub\">", before.out);

  fs::remove(prefix_ + "/log");
  CommandResult setup = run_command(bin + "setupfinish '" + prefix_ + "'");
  EXPECT_EQ(0, setup.code);
  EXPECT_EQ("Sucessfully updated registry\n", setup.out);
  EXPECT_TRUE(fs::is_directory(prefix_ + "/log"));
  EXPECT_EQ(prefix_ + "\n", run_command(bin + "regtool query 'SOFTWARE\\Orvik\\Halden\\Quorel\\"
                                              "Sarnet Message Broker' InstallDir").out);

  // The program after detect (the patch installer's place) asks for INSTALLDIR and
  // gets the suggestion, marked by its leading "?".
  CommandResult chain = run_command(bin + "frontend --non-interactive " + bin + "detect --then " +
                                    build_dir() + "/bin/fe_probe ask:INSTALLDIR </dev/null");
  EXPECT_EQ(0, chain.code);
  EXPECT_EQ("INSTALLDIR=?" + prefix_ + "\n", chain.out);
}

TEST_F(Installation, ConfigurationFileShowsTheDefaultsItLeavesInPlace) {
  const std::string installed = read_whole_file(prefix_ + "/config/broxqavo.cfg");
  // Every line is a comment or blank, and fits the reader's line limit.
  std::istringstream lines(installed);
  std::string line;
  std::string uncommented;
  std::set<std::string> keys;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 254u) << line;
    EXPECT_TRUE(line.empty() || line[0] == '#') << line;
    // A setting reads "#key = value": a key of letters and dots right after the "#".
    size_t eq = line.find(" =");
    if (line.empty() || eq == std::string::npos || eq < 2) continue;
    std::string key = line.substr(1, eq - 1);
    if (key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.") !=
        std::string::npos) {
      continue;
    }
    keys.insert(key);
    uncommented += key + line.substr(eq) + "\n";
  }
  EXPECT_EQ((std::set<std::string>{"logging.level", "logging.trace", "logging.filename",
                                   "logging.limit", "logging.maxfiles", "eventwriter.mt",
                                   "ttas.address", "qavo.zk.InstallDir"}),
            keys);

  ThreadLibrary::bind(prefix_);  // the installed thread library
  ConfigManager& config = ConfigManager::getInstance();
  config.restoreDefaults();
  const int level = config.getLogLevel();
  const bool trace = config.getLogTrace();
  const uint32_t limit = config.getLogLimit();
  const uint32_t maxfiles = config.getLogMaxfiles();
  const int writerMT = config.getWriterMT();
  const std::string ttas = config.getTTAS();

  const std::string dir = root_->path() + "/uncommented";
  fs::create_directories(dir + "/config");
  std::ofstream(dir + "/config/broxqavo.cfg") << uncommented;
  config.setInstallDir(dir);
  ConfigReader reader;
  reader.run();
  EXPECT_EQ(level, config.getLogLevel());
  EXPECT_EQ(trace, config.getLogTrace());
  EXPECT_EQ(dir + "/log/broxqavo.log", config.getLogFile());
  EXPECT_EQ(limit, config.getLogLimit());
  EXPECT_EQ(maxfiles, config.getLogMaxfiles());
  EXPECT_EQ(writerMT, config.getWriterMT());
  EXPECT_EQ(ttas, config.getTTAS());
  EXPECT_EQ("", config.getQAVOCommonSharedLib());
  config.restoreDefaults();
}

}  // namespace
