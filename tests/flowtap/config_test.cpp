// Settings from the registry and the configuration files.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "binding/ThreadLibrary.h"
#include "platform/registry.h"
#include "support/ConfigManager.h"
#include "support/ConfigReader.h"
#include "support/InstallDirectory.h"
#include "support/Logger.h"
#include "temp_root.h"

using namespace trelmon::domains::mb::userexit;
namespace fs = std::filesystem;
namespace reg = trelmon::platform;

namespace {

// ConfigManager is one instance for the whole process, so every test restores its defaults both
// before and after it runs. Each test gets a fresh installation directory with a config folder
// under the temporary root.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ThreadLibrary::bind(trelmon::testing::build_dir());
    ConfigManager::getInstance().restoreDefaults();
    installDir_ = root_.path() + "/inst";
    fs::create_directories(installDir_ + "/config");
  }
  void TearDown() override {
    ConfigManager::getInstance().restoreDefaults();
    Logger::shutdown();
  }

  void writeConfig(const std::string& content) {
    // Binary mode keeps the newlines exactly as written, so "\n" is never translated.
    std::ofstream(installDir_ + "/config/broxqavo.cfg", std::ios::binary) << content;
  }

  // The installation directory must be set before the reader runs; without it nothing is read.
  // run() executes the reader on the calling thread and fills the same instance that is returned.
  ConfigManager& readConfig() {
    ConfigManager& config = ConfigManager::getInstance();
    config.setInstallDir(installDir_);
    ConfigReader reader;
    reader.run();
    return config;
  }

  trelmon::testing::TempRoot root_;
  std::string installDir_;
};

struct Expected {
  int level;
  bool trace;
  std::string logFile;  // "" means the default under the installation directory
  uint32_t limit;
  uint32_t maxfiles;
  int writerMT;
  std::string ttas;
};

}  // namespace

// Level values map debug to 1, info to 2 and warn to 3, and default to 4. Only lower-case names
// and "on" are accepted. Spaces around key and value are trimmed but a tab is not, and '#' starts
// a comment even inside a value.
TEST_F(ConfigTest, FileSettingsApplyKeyByKey) {
  struct Case {
    const char* what;
    std::string content;
    Expected expected;
  };
  const std::string tcp = "tcp:127.0.0.1:5455";
  // Of several settings for one key, the last wins. Numbers are read like atol and clamped to the
  // int range. Only 0 and 1 are accepted for the writer. After a 300-character line, later keys
  // are not applied.
  const std::vector<Case> cases = {
      {"no file", "", {4, false, "", 1000000, 3, 1, tcp}},
      {"upper-case level", "logging.level=INFO\n", {4, false, "", 1000000, 3, 1, tcp}},
      {"blanks around debug", "  logging.level  =  debug  \n", {1, false, "", 1000000, 3, 1, tcp}},
      {"tab before debug", "logging.level=\tdebug\n", {4, false, "", 1000000, 3, 1, tcp}},
      {"info, warn, trace", "logging.level=warn\nlogging.trace=on\n", {3, true, "", 1000000, 3, 1, tcp}},
      {"trace ON", "logging.level=info\nlogging.trace=ON\n", {2, false, "", 1000000, 3, 1, tcp}},
      {"file name cut at #", "logging.filename=c:/logs/a#b.log\n", {4, false, "c:/logs/a", 1000000, 3, 1, tcp}},
      {"address with comment", "ttas.address=tcp:10.0.0.1:7000 # the server\n",
       {4, false, "", 1000000, 3, 1, "tcp:10.0.0.1:7000"}},
      {"limit 0 and maxfiles twice", "logging.limit=0\nlogging.maxfiles=5\nlogging.maxfiles=7\n",
       {4, false, "", 0, 7, 1, tcp}},
      {"writer 2 ignored", "eventwriter.mt=2\n", {4, false, "", 1000000, 3, 1, tcp}},
      {"writer 0", "eventwriter.mt=0\n", {4, false, "", 1000000, 3, 0, tcp}},
      {"writer out of range", "eventwriter.mt=4294967296\n", {4, false, "", 1000000, 3, 1, tcp}},  // not wrapped to 0
      {"numbers like atol", "logging.limit= 12kb\nlogging.maxfiles=x\n", {4, false, "", 12, 0, 1, tcp}},
      {"limit out of range", "logging.limit=99999999999\n", {4, false, "", 2147483647, 3, 1, tcp}},
      {"long line in the middle",
       "logging.level=debug\n" + std::string(300, 'x') + "\nlogging.maxfiles=9\neventwriter.mt=0\n",
       {1, false, "", 1000000, 3, 1, tcp}},
  };
  for (const Case& c : cases) {
    // The file is deleted before each case, and an empty content writes none, so "no file" reads
    // without a file.
    ConfigManager::getInstance().restoreDefaults();
    fs::remove(installDir_ + "/config/broxqavo.cfg");
    if (!c.content.empty()) writeConfig(c.content);
    ConfigManager& config = readConfig();
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected.level, config.getLogLevel());
    EXPECT_EQ(c.expected.trace, config.getLogTrace());
    // An unset file name defaults to log/broxqavo.log under the installation directory.
    EXPECT_EQ(c.expected.logFile.empty() ? installDir_ + "/log/broxqavo.log" : c.expected.logFile,
              config.getLogFile());
    EXPECT_EQ(c.expected.limit, config.getLogLimit());
    EXPECT_EQ(c.expected.maxfiles, config.getLogMaxfiles());
    EXPECT_EQ(c.expected.writerMT, config.getWriterMT());
    // The multi-threaded writer is on exactly when the writer value is 1.
    EXPECT_EQ(c.expected.writerMT == 1, config.multiThreadedWriter());
    EXPECT_EQ(c.expected.ttas, config.getTTAS());
  }
}

// The second read resets every key missing from the new file to its default, while keeping the
// installation directory.
TEST_F(ConfigTest, ASecondReadForgetsKeysRemovedSinceTheFirst) {
  writeConfig("logging.level=debug\nlogging.trace=on\nlogging.limit=77\neventwriter.mt=0\n"
              "ttas.address=tcp:10.0.0.1:1\n");
  readConfig();
  writeConfig("logging.maxfiles=9\n");
  ConfigManager& config = readConfig();
  EXPECT_EQ(config.getInstallDir(), installDir_);
  EXPECT_EQ(config.getLogLevel(), 4);
  EXPECT_FALSE(config.getLogTrace());
  EXPECT_EQ(config.getLogLimit(), 1000000u);
  EXPECT_EQ(config.getLogMaxfiles(), 9u);
  EXPECT_EQ(config.getWriterMT(), 1);
  EXPECT_EQ(config.getTTAS(), "tcp:127.0.0.1:5455");
}

// Queue limit: the default is 200000; a leading blank is allowed; too large a value is held at
// UINT32_MAX; a negative or non-numeric value keeps the default. The snapshot returns the same
// value.
TEST_F(ConfigTest, QueueLimitIsAnUnsignedCount) {
  const struct {
    const char* line;
    uint32_t expected;
  } cases[] = {
      {"", 200000},
      {"eventwriter.queuelimit=5000\n", 5000},
      {"eventwriter.queuelimit= 0\n", 0},
      {"eventwriter.queuelimit=99999999999\n", 4294967295u},  // held at the limit
      {"eventwriter.queuelimit=-1\n", 200000},               // not wrapped into a huge count
      {"eventwriter.queuelimit=many\n", 200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ConfigManager::getInstance().restoreDefaults();
    writeConfig(c.line);
    EXPECT_EQ(c.expected, readConfig().getQueueLimit());
    EXPECT_EQ(c.expected, ConfigManager::getInstance().snapshot().queueLimit);
  }
}

// Spool: the directory defaults to "" and the limit to 1073741824 bytes. A limit of 0 is accepted,
// an overflowing limit is held at UINT64_MAX, and a negative one keeps the default.
TEST_F(ConfigTest, SpoolKeysTakeADirectoryAndAByteCount) {
  const struct {
    const char* lines;
    const char* dir;
    uint64_t limit;
  } cases[] = {
      {"", "", 1073741824u},
      {"eventwriter.spooldir = /var/spool/ft\neventwriter.spoollimit = 5000000000\n", "/var/spool/ft", 5000000000u},
      {"eventwriter.spoollimit=0\n", "", 0},                       // no spool
      {"eventwriter.spoollimit=99999999999999999999999\n", "", UINT64_MAX},  // held at the limit
      {"eventwriter.spoollimit=-5\n", "", 1073741824u},            // no count: the default stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    ConfigManager::getInstance().restoreDefaults();
    writeConfig(c.lines);
    readConfig();
    const Settings settings = ConfigManager::getInstance().snapshot();
    EXPECT_EQ(settings.spoolDir, c.dir);
    EXPECT_EQ(settings.spoolLimit, c.limit);
  }
}

// Readers get copies: a setter running meanwhile never frees what a reader holds.
TEST_F(ConfigTest, GettersHandOutCopiesThatOutliveLaterSetters) {
  ConfigManager& config = ConfigManager::getInstance();
  // Both texts are long enough to need heap storage, so a reader holding a freed buffer would show
  // up as a value that is neither a nor b.
  const std::string a = "tcp:server-a.example:" + std::string(200, '1');
  const std::string b = "tcp:server-b.example:" + std::string(300, '2');
  config.setTTAS(a);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) config.setTTAS(i % 2 ? a : b);
    done = true;
  });
  int bad = 0;
  // The main thread reads until the writer finishes, checking both the getter and a snapshot
  // against the only two values ever set.
  while (!done) {
    std::string ttas = config.getTTAS();
    Settings all = config.snapshot();
    if (ttas != a && ttas != b) ++bad;
    if (all.ttasAddress() != a && all.ttasAddress() != b) ++bad;
  }
  writer.join();
  EXPECT_EQ(0, bad);
  // An empty address makes the getter answer the default, while the snapshot keeps the stored
  // empty text.
  config.setTTAS("");
  EXPECT_EQ("tcp:127.0.0.1:5455", config.getTTAS());
  EXPECT_EQ("", config.snapshot().ttas);
}

// SetUp cleared the installation directory, so the written file is ignored and the log file name
// stays empty.
TEST_F(ConfigTest, NothingIsReadWithoutAnInstallationDirectory) {
  writeConfig("logging.level=debug\n");
  ConfigReader reader;
  reader.run();
  ConfigManager& config = ConfigManager::getInstance();
  EXPECT_EQ(4, config.getLogLevel());
  EXPECT_EQ("", config.getLogFile());
}

TEST_F(ConfigTest, SharedLibraryDirectoryComesFromItsSettingsFile) {
  // A Windows-style directory: files are found through the drive mapping, and the
  // stored text keeps the Windows form with "/" separators.
  fs::create_directories(root_.path() + "/drives/D/Shared/config");
  std::ofstream(root_.path() + "/drives/D/Shared/config/qavozkexits.cfg") << "SharedBuildNumber = 1234\n";
  writeConfig("qavo.zk.InstallDir=D:\\Shared\n");
  // The drive letter is found under drives/ in the temporary root. The result is the directory
  // with '/' separators, then lib, then the build number.
  EXPECT_EQ("D:/Shared/lib/1234", readConfig().getQAVOCommonSharedLib());

  ConfigManager& config = ConfigManager::getInstance();
  std::ofstream(root_.path() + "/drives/D/Shared/config/qavozkexits.cfg") << "Other=1\n";
  // A file without a build number, a missing directory and an empty one each leave the value from
  // the first read in place.
  config.setQAVOCommonSharedLibDir("D:\\Shared");  // no build number: unchanged
  config.setQAVOCommonSharedLibDir("D:\\Missing");
  config.setQAVOCommonSharedLibDir("");
  EXPECT_EQ("D:/Shared/lib/1234", config.getQAVOCommonSharedLib());
}

TEST_F(ConfigTest, PathsLongerThan255CharactersAreRefused) {
  // Files exist at the long paths, but their names do not fit: they are not read.
  std::string longDir = root_.path() + "/" + std::string(240 - root_.path().size(), 'd');
  fs::create_directories(longDir + "/config");
  std::ofstream(longDir + "/config/broxqavo.cfg") << "logging.level=debug\n";
  std::ofstream(longDir + "/config/qavozkexits.cfg") << "SharedBuildNumber=1\n";
  ConfigManager& config = ConfigManager::getInstance();
  config.setInstallDir(longDir);
  ConfigReader reader;
  reader.run();
  EXPECT_EQ(4, config.getLogLevel());
  EXPECT_EQ(longDir + "/log/broxqavo.log", config.getLogFile());
  config.setQAVOCommonSharedLibDir(longDir);
  EXPECT_EQ("", config.getQAVOCommonSharedLib());
}

TEST_F(ConfigTest, GettersAndSettersAreTracedUnderTheClassLabel) {
  std::string log = root_.path() + "/trace.log";
  // Trace is on at Error level, so only the enter and exit lines are written, not debug output.
  Logger::init(log, LogLevel::Error, true, 0, 3);
  ConfigManager& config = ConfigManager::getInstance();
  config.setWriterMT(7);
  // 7 is not an accepted writer value, so it stays 1.
  EXPECT_EQ(1, config.getWriterMT());
  Logger::shutdown();
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string label = "class trelmon::domains::mb::userexit::ConfigManager::";
  EXPECT_NE(std::string::npos, text.find(label + "setWriterMT: --> Enter\n"));
  EXPECT_NE(std::string::npos, text.find(label + "getWriterMT: <-- Exit\n"));
}

TEST_F(ConfigTest, InstallDirIsReadFromTheRegistry) {
  // Both a missing key and a key without the INSTALLDIR value give "".
  EXPECT_EQ("", readInstallDir());  // no key

  reg::RegistryKey* key = nullptr;
  ASSERT_EQ(reg::kRegistryOk, reg::registry_create_key(nullptr, kProductRegistryKey, &key));
  EXPECT_EQ("", readInstallDir());  // no value

  struct Case {
    const char* what;
    uint32_t type;
    std::string data;  // stored bytes, NUL included where there is one
    std::string expected;
  };
  // 1500 characters plus the NUL need 1501 bytes, so the read buffer doubles from 256 to 2048.
  const std::string huge(1500, 'p');  // needs 256 -> 512 -> 1024 -> 2048
  // A DWORD type, data without a NUL and a lone NUL all give ""; an expandable string is returned
  // unexpanded.
  const std::vector<Case> cases = {
      {"string", reg::kRegString, std::string("C:\\Prod\0", 8), "C:\\Prod"},
      {"expandable, not expanded", reg::kRegExpandString, std::string("%ROOT%\\x\0", 9), "%ROOT%\\x"},
      {"several doublings", reg::kRegString, huge + std::string(1, '\0'), huge},
      {"number", reg::kRegDword, std::string("\x01\x02\x03\x04", 4), ""},
      {"no NUL", reg::kRegString, "C:\\Prod", ""},
      {"only the NUL", reg::kRegString, std::string(1, '\0'), ""},
      {"one character", reg::kRegString, std::string("x\0", 2), "x"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same value under the same open key.
    ASSERT_EQ(reg::kRegistryOk, reg::registry_set_value(key, "INSTALLDIR", c.type, c.data.data(),
                                                        static_cast<uint32_t>(c.data.size())));
    EXPECT_EQ(c.expected, readInstallDir()) << c.what;
  }
  reg::registry_close_key(key);
}
