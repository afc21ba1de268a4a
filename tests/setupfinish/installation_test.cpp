// The installation as a whole: cmake --install lays out bin/, lib/, config/ and log/;
// the installed setupfinish registers it; the installed front end runs the installed
// detect, whose suggestion the installed patcher takes as its INSTALLDIR default; the
// installed brokersim loads the plug-in through the registry alone and its events reach
// the installed tracking server; and the installed configuration file, with its
// settings uncommented, changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "binding/ThreadLibrary.h"
#include "support/ConfigManager.h"
#include "support/ConfigReader.h"
#include "temp_root.h"
#include "test_io.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using trelmon::testing::build_dir;
using trelmon::testing::CommandResult;
using trelmon::testing::read_whole_file;
using trelmon::testing::run_command;
using namespace trelmon::domains::mb::userexit;

// From the build, not from __FILE__: a compiler cache may make that path relative.
std::string source_dir() { return TRELMON_SOURCE_DIR; }

// A server started with its output in a file, stopped with SIGTERM.
struct Server {
  Server(const std::vector<std::string>& args, const std::string& out) : out_(out) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Server() {
    if (pid > 0) stop();
  }
  // The port it listens on, once it says so; empty when it does not within 30 s.
  std::string port() const {
    const std::string listening = "listening on tcp:127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = read_whole_file(out_);
      size_t at = text.find(listening);
      size_t comma = at == std::string::npos ? at : text.find(',', at);
      if (comma != std::string::npos) {
        at += listening.size();
        return text.substr(at, comma - at);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  // Its exit code after SIGTERM, -1 when it did not exit normally.
  int stop() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid = -1;
  std::string out_;
};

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
  for (const char* program : {"setupfinish", "detect", "frontend", "patcher", "regtool", "hivetool",
                              "cratetool", "brokersim", "ttserver", "flowtrail"}) {
    EXPECT_EQ(0, ::access((prefix_ + "/bin/" + program).c_str(), X_OK)) << program;
  }
  for (const char* library : {"libtrelplat.so", "libmtcompat.so", "libcorbel.so", "libflowtap.so",
                              "libevsink.so"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix_ + "/lib/" + library)) << library;
  }
  // The shared sequence library in its build's directory, named by its configuration.
  const std::string build = TRELMON_SHARED_BUILD_NUMBER;
  EXPECT_TRUE(fs::is_regular_file(prefix_ + "/lib/" + build + "/libQAVOCommonShared.so"));
  EXPECT_TRUE(fs::is_regular_file(prefix_ + "/config/broxqavo.cfg"));
  EXPECT_TRUE(fs::is_regular_file(prefix_ + "/config/evsink.cfg"));
  EXPECT_EQ("SharedBuildNumber=" + build + "\n", read_whole_file(prefix_ + "/config/qavozkexits.cfg"));
  EXPECT_TRUE(fs::is_directory(prefix_ + "/log"));
  // The scenario format beside the examples, where the installed brokersim points.
  const std::string guide = prefix_ + "/share/brokersim/examples/SCENARIOS.md";
  EXPECT_TRUE(fs::is_regular_file(guide));
  EXPECT_NE(std::string::npos, run_command(prefix_ + "/bin/brokersim --help").out.find(guide));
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
  // The scenario format beside the examples, where the installed brokersim points.
  const std::string guide = prefix_ + "/share/brokersim/examples/SCENARIOS.md";
  EXPECT_TRUE(fs::is_regular_file(guide));
  EXPECT_NE(std::string::npos, run_command(prefix_ + "/bin/brokersim --help").out.find(guide));
  EXPECT_EQ(prefix_ + "\n", run_command(bin + "regtool query 'SOFTWARE\\Orvik\\Halden\\Quorel\\"
                                              "Sarnet Message Broker' InstallDir").out);

  // The installed patch installer, after detect, gets the suggestion (marked by its
  // leading "?") as its INSTALLDIR answer, takes it as the default and installs there.
  // The package's spec has no detection of its own: the directory comes from detect.
  const std::string package = source_dir() + "/examples/install-patch/package";
  const std::string transcript = root_->path() + "/transcript";
  CommandResult chain = run_command("cd '" + package + "' && " + bin +
                                    "frontend --non-interactive --package . --transcript '" +
                                    transcript + "' " + bin + "detect --then " + bin +
                                    "patcher patch.hive </dev/null 2>&1");
  EXPECT_EQ(0, chain.code) << chain.out;
  const std::string t = read_whole_file(transcript);
  const std::string suggested = "TAG <GETVAR INSTALLDIR>\\n\nANSWER ?" + prefix_ + "\n" +
                                "TAG <SETVAR var=\"INSTALLDIR\" value='" + prefix_ + "'>\\n\n" +
                                "TAG <GETVAR INSTALLDIR>\\n\nANSWER " + prefix_ + "\n";
  EXPECT_NE(std::string::npos, t.find(suggested)) << t;
  EXPECT_EQ(read_whole_file(package + "/doc/PATCH-NOTES.txt"),
            read_whole_file(prefix_ + "/doc/PATCH-NOTES.txt"));
  EXPECT_NE(std::string::npos, chain.out.find("Installation succeeded.")) << chain.out;
}

// brokersim finds the plug-in through the registry alone and the plug-in, configured
// through the installed files, delivers every event to an installed tracking server.
TEST_F(Installation, BrokersimLoadsThePluginThroughTheRegistryAndTheServerStoresItsEvents) {
  const std::string bin = prefix_ + "/bin/";
  ASSERT_EQ(0, run_command(bin + "setupfinish '" + prefix_ + "'").code);

  const std::string serverOut = root_->path() + "/ttserver.out";
  const std::string db = root_->path() + "/events.db";
  Server server({bin + "ttserver", "--listen", "tcp:127.0.0.1:0", "--db", db}, serverOut);
  ASSERT_GT(server.pid, 0);
  const std::string port = server.port();
  ASSERT_FALSE(port.empty()) << read_whole_file(serverOut);

  // The installed file with two settings added; the original comes back afterwards.
  const std::string cfg = prefix_ + "/config/broxqavo.cfg";
  const std::string original = read_whole_file(cfg);
  std::ofstream(cfg) << original << "ttas.address = tcp:127.0.0.1:" << port
                     << "\nqavo.zk.InstallDir = " << prefix_ << "\n";
  CommandResult run = run_command(bin + "brokersim --threads 2 --messages 3 '" + prefix_ +
                                  "/share/brokersim/examples/orders.json' 2>&1");
  std::ofstream(cfg) << original;
  EXPECT_EQ(0, run.code) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("registered user exits: FlowTap")) << run.out;
  EXPECT_EQ(0, server.stop());

  CommandResult query = run_command(bin + "ttserver query --db '" + db + "' --json");
  ASSERT_EQ(0, query.code) << query.out;
  // 2 threads x 3 messages through two flows of 5 events each, linked by message id;
  // the outgoing queue events carry shared sequence numbers from the installed library.
  const auto answer = nlohmann::json::parse(query.out);
  size_t stored = 0;
  size_t numbered = 0;
  for (const auto& tx : answer["transactions"]) {
    for (const auto& e : tx["events"]) {
      ++stored;
      for (const auto& id : e["HorizontalStitchIDs"]) {
        if (id["name"] == "ZKMBID" && !id["value"].get<std::string>().empty()) ++numbered;
      }
    }
  }
  EXPECT_EQ(12u, answer["transactions"].size());
  EXPECT_EQ(60u, stored);
  EXPECT_EQ(6u, answer["links"].size());
  EXPECT_GT(numbered, 0u) << query.out.substr(0, 2000);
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
                                   "eventwriter.queuelimit", "eventwriter.spooldir",
                                   "eventwriter.spoollimit", "ttas.address", "qavo.zk.InstallDir"}),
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
  const Settings defaults = config.snapshot();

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
  const Settings read = config.snapshot();
  EXPECT_EQ(defaults.queueLimit, read.queueLimit);
  EXPECT_EQ(defaults.spoolDir, read.spoolDir);
  EXPECT_EQ(defaults.spoolLimit, read.spoolLimit);
  config.restoreDefaults();
}

}  // namespace
