// The rolling log: line format, thresholds, roll-over, trace scopes and threads.
#include "support/Logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "binding/ThreadLibrary.h"
#include "platform/host.h"
#include "binding/Exception.h"
#include "temp_root.h"
#include "test_io.h"

using namespace trelmon::domains::mb::userexit;
namespace fs = std::filesystem;

namespace {

std::string readAll(const std::string& path) { return trelmon::testing::read_whole_file(path); }

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readAll(path));
  // std::getline strips each '\n', and a final newline adds no empty entry, so "a\nb\n" gives two
  // lines; a '\r' would stay part of its line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Checks the head of a line, "YYYY-MM-DD hh:mm:ss.mmm 0xXXXXXXXX 0xXXXXXXXX ", and
// returns the rest ("LEVEL label: message"), or a marker when the head is malformed.
std::string tail(const std::string& line) {
  // 'd' must be a decimal digit, 'h' an uppercase hex digit as printed by %08X, and every other
  // character must match itself; the head is 46 characters, with the space before the first id at
  // offset 23.
  static const std::string shape = "dddd-dd-dd dd:dd:dd.ddd 0xhhhhhhhh 0xhhhhhhhh ";
  // The length must be strictly greater, so a line that stops right after the head, with no level,
  // counts as malformed; the check also keeps line[i] inside the string.
  bool ok = line.size() > shape.size();
  for (size_t i = 0; ok && i < shape.size(); ++i) {
    char c = line[i];
    if (shape[i] == 'd') {
      ok = c >= '0' && c <= '9';
    } else if (shape[i] == 'h') {
      ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    } else {
      ok = c == shape[i];
    }
  }
  // The marker keeps the whole line so that a failing EXPECT_EQ shows what was actually written.
  return ok ? line.substr(shape.size()) : "<malformed: " + line + ">";
}

std::vector<std::string> tails(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& line : linesOf(path)) out.push_back(tail(line));
  return out;
}

// Only the names directly in the directory, sorted by std::set, so tests compare the files present
// without depending on iteration order.
std::set<std::string> filesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

// Length of a line written at INFO with an empty label: the fixed head
// ("YYYY-MM-DD hh:mm:ss.mmm 0x........ 0x........ INFO : ") is 53 characters.
size_t infoLineLength(const std::string& message) { return 53 + message.size() + 1; }

// Each test gets a fresh log directory under a temporary root and a log path inside it; the logger
// itself is global and is reached only through static calls.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Binds the thread library from the build tree; ThreadsWriteWholeLines asserts that this
    // binding took effect.
    ThreadLibrary::bind(trelmon::testing::build_dir());
    dir_ = root_.path() + "/log";
    fs::create_directories(dir_);
    file_ = dir_ + "/broxqavo.log";
  }
  // Logger state outlives a test, so shutting it down here keeps one test's logger from writing
  // into the next test's directory.
  void TearDown() override { Logger::shutdown(); }

  trelmon::testing::TempRoot root_;
  std::string dir_;
  std::string file_;
};

}  // namespace

TEST_F(LoggerTest, WritesTheDocumentedLineFormatAndOpensLazily) {
  // The arguments, as used throughout, are path, threshold, trace switch, size limit in bytes (0
  // in the tests that never roll over) and the number of numbered files kept.
  Logger::init(file_, LogLevel::Debug, false, 0, 3);
  EXPECT_FALSE(fs::exists(file_));  // opened at the first line, not at init
  Logger::info("UserExit::registerCallbacks", "registered %s [rc=%d]", "FlowTap", 0);
  Logger::warn(nullptr, "no label");

  std::vector<std::string> lines = linesOf(file_);
  ASSERT_EQ(2u, lines.size());
  char ids[32];
  // Process id and thread id as eight uppercase hex digits each; the run begins right after the
  // 23-character timestamp.
  std::snprintf(ids, sizeof ids, " 0x%08X 0x%08X ", trelmon::platform::process_id(),
                trelmon::platform::thread_id());
  EXPECT_EQ(23u, lines[0].find(ids)) << lines[0];
  EXPECT_EQ("INFO UserExit::registerCallbacks: registered FlowTap [rc=0]", tail(lines[0]));
  EXPECT_EQ("WARN : no label", tail(lines[1]));
  // infoLineLength counts the newline that linesOf strips, hence the +1 on the right: 53 + 25 + 1
  // + 27 label characters = 106, against a line of 105.
  EXPECT_EQ(infoLineLength("registered FlowTap [rc=0]") + std::string("UserExit::registerCallbacks").size(),
            lines[0].size() + 1);
}

TEST_F(LoggerTest, ThresholdsAndTraceFollowTheirSwitches) {
  struct Case {
    int level;
    bool trace;
    std::vector<std::string> expected;
  };
  // Warn passes WARN and ERROR; the trace switch alone adds enter and exit lines, even at Error;
  // the Trace threshold without the switch writes no trace lines and otherwise matches Debug; a
  // level above all others (9) still writes errors.
  const std::vector<Case> cases = {
      {LogLevel::Warn, false, {"WARN L: w", "ERROR L: e"}},
      {LogLevel::Error, true, {"TRACE L: --> Enter", "ERROR L: e", "TRACE L: <-- Exit"}},
      {LogLevel::Debug, false, {"DEBUG L: d", "INFO L: i", "WARN L: w", "ERROR L: e"}},
      {LogLevel::Trace, false, {"DEBUG L: d", "INFO L: i", "WARN L: w", "ERROR L: e"}},
      {9, false, {"ERROR L: e"}},  // error() has no threshold
  };
  for (const Case& c : cases) {
    // Removing the file gives each case an empty log; init on the same path replaces the previous
    // logger.
    fs::remove(file_);
    Logger::init(file_, c.level, c.trace, 0, 3);
    Logger::traceEnter("L");
    Logger::debug("L", "d");
    Logger::info("L", "i");
    Logger::warn("L", "w");
    Logger::error("L", "e");
    Logger::traceExit("L");
    EXPECT_EQ(c.expected, tails(file_)) << "level " << c.level << " trace " << c.trace;
  }
}

TEST_F(LoggerTest, TraceScopeLabels) {
  Logger::init(file_, LogLevel::Error, true, 0, 3);
  // The Error threshold hides no trace lines here, and the exact expectations pin the placeholder
  // text written for a null method, a null class, both null and a null single label.
  const char* const kClass = "class trelmon::domains::mb::userexit::ConfigManager";
  {
    // Scopes end in reverse order of construction, so the exit lines mirror the enter lines,
    // innermost first.
    TraceScope both(kClass, "getLogFile");
    TraceScope noMethod(kClass, nullptr);
    TraceScope noClass(nullptr, "run");
    TraceScope neither(nullptr, nullptr);
    TraceScope single("EvsinkLib::load");
    TraceScope nullSingle(nullptr);
  }
  std::string prefix = std::string("TRACE ") + kClass;
  EXPECT_EQ((std::vector<std::string>{
                prefix + "::getLogFile: --> Enter", prefix + "::UKNOWN: --> Enter",
                "TRACE UNKOWN::run: --> Enter", "TRACE UNKNOWN::UNKNOWN: --> Enter",
                "TRACE EvsinkLib::load: --> Enter", "TRACE UNKNOWN::UNKNOWN: --> Enter",
                "TRACE UNKNOWN::UNKNOWN: <-- Exit", "TRACE EvsinkLib::load: <-- Exit",
                "TRACE UNKNOWN::UNKNOWN: <-- Exit", "TRACE UNKOWN::run: <-- Exit",
                prefix + "::UKNOWN: <-- Exit", prefix + "::getLogFile: <-- Exit"}),
            tails(file_));
}

// A scope writes its exit line only after its enter line, whatever the switch does
// while it lives: tracing turned on inside a scope opens no unpaired exit line.
TEST_F(LoggerTest, TraceLinesStayPairedWhenTheSwitchTurnsOn) {
  Logger::init(file_, LogLevel::Error, false, 0, 3);
  {
    TraceScope outer("Outer");
    // Same path, now with trace on; this replaces the logger while Outer is still alive.
    Logger::init(file_, LogLevel::Error, true, 0, 3);
    TraceScope inner("Inner");
  }
  EXPECT_EQ((std::vector<std::string>{"TRACE Inner: --> Enter", "TRACE Inner: <-- Exit"}),
            tails(file_));
}

TEST_F(LoggerTest, RollsOverOnlyWhenTheLineWouldPassTheLimit) {
  // With a limit of 100, line is 53 + 1 + 1 = 55, so existing is 45 (45 + 55 = 100, appended) or
  // 46 (101, rolled over).
  const size_t line = infoLineLength("x");
  for (size_t existing : {100 - line, 101 - line}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // existing - 1 characters plus the newline make the file exactly existing bytes before the
    // logger opens it.
    std::ofstream(file_) << std::string(existing - 1, 'a') << "\n";
    Logger::init(file_, LogLevel::Info, false, 100, 3);
    Logger::info(nullptr, "x");
    // Shut down before measuring, so the sizes are read while no logger holds the file.
    Logger::shutdown();
    if (existing + line <= 100) {  // exactly at the limit: appended
      EXPECT_EQ(100u, fs::file_size(file_));
      EXPECT_FALSE(fs::exists(file_ + ".0"));
    } else {  // one byte over: the old file becomes .0, the line starts the new file
      EXPECT_EQ(line, fs::file_size(file_));
      EXPECT_EQ(existing, fs::file_size(file_ + ".0"));
    }
  }
}

TEST_F(LoggerTest, KeepsMaxfilesNumberedFiles) {
  const size_t line = infoLineLength("m1");
  struct Case {
    uint32_t maxfiles;
    std::set<std::string> files;
    std::vector<std::string> numbered;  // last message in .0, .1, ...
  };
  // The limit is one line, so m1 fills the empty file and each of m2 to m5 rolls over; with 3, m1
  // is pushed past .2 and dropped, leaving m4, m3, m2 in .0, .1, .2; with 1 only m4 survives; with
  // 0 every rolled-out file is discarded.
  const std::vector<Case> cases = {
      {3, {"broxqavo.log", "broxqavo.log.0", "broxqavo.log.1", "broxqavo.log.2"}, {"m4", "m3", "m2"}},
      {1, {"broxqavo.log", "broxqavo.log.0"}, {"m4"}},
      {0, {"broxqavo.log"}, {}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Logger::init(file_, LogLevel::Info, false, static_cast<uint32_t>(line), c.maxfiles);
    for (int i = 1; i <= 5; ++i) Logger::info(nullptr, "m%d", i);  // four roll-overs
    EXPECT_EQ(c.files, filesIn(dir_)) << "maxfiles " << c.maxfiles;
    EXPECT_EQ(std::vector<std::string>{"INFO : m5"}, tails(file_));
    for (size_t n = 0; n < c.numbered.size(); ++n) {
      EXPECT_EQ(std::vector<std::string>{"INFO : " + c.numbered[n]},
                tails(file_ + "." + std::to_string(n)));
    }
  }
}

TEST_F(LoggerTest, HugeMaxfilesShiftsOnlyTheNumberedFilesPresent) {
  // "logging.maxfiles=-1" reads as 4294967295: every file is kept, and a roll-over
  // costs what the files present cost. Names that are not numbered files stay.
  const size_t line = infoLineLength("m1");
  std::ofstream(file_ + ".7") << "old\n";
  // .01 is not read as number 1 and .x has no number, so both stay untouched while .7 is shifted.
  std::ofstream(file_ + ".01") << "other\n";
  std::ofstream(file_ + ".x") << "other\n";
  Logger::init(file_, LogLevel::Info, false, static_cast<uint32_t>(line), 0xFFFFFFFFu);
  for (int i = 1; i <= 4; ++i) Logger::info(nullptr, "m%d", i);  // three roll-overs
  EXPECT_EQ((std::set<std::string>{"broxqavo.log", "broxqavo.log.0", "broxqavo.log.1", "broxqavo.log.2",
                                   "broxqavo.log.10", "broxqavo.log.01", "broxqavo.log.x"}),
            filesIn(dir_));
  EXPECT_EQ(std::vector<std::string>{"INFO : m4"}, tails(file_));
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(std::vector<std::string>{"INFO : m" + std::to_string(3 - n)},
              tails(file_ + "." + std::to_string(n)));
  }
  // .7 moves up one place at each of the three roll-overs, 7 to 8 to 9 to 10, and its content
  // travels with it.
  EXPECT_EQ("old\n", readAll(file_ + ".10"));
}

TEST_F(LoggerTest, SizeChangesByOthersAreSeenBeforeRollingOver) {
  const size_t line = infoLineLength("m1");
  // The limit is five lines; m0 to m6 all have the same length as m1.
  Logger::init(file_, LogLevel::Info, false, static_cast<uint32_t>(5 * line), 3);
  for (int i = 0; i < 4; ++i) Logger::info(nullptr, "m%d", i);
  fs::resize_file(file_, 0);  // emptied behind the logger's back: no early roll-over
  // Had the logger counted only its own bytes, 4 + 3 = 7 lines would pass the limit of 5;
  // re-reading the size sees just 3.
  for (int i = 4; i < 7; ++i) Logger::info(nullptr, "m%d", i);
  EXPECT_FALSE(fs::exists(file_ + ".0"));
  // The three lines land at the new end of the emptied file, so its size is exactly 3 * line.
  EXPECT_EQ(3 * line, fs::file_size(file_));

  // Grown past the limit by another writer: the very next line rolls over.
  const std::string other(10 * line - 1, 'o');
  // other plus its newline is 10 * line bytes, bringing the file to 13 * line, far past 5 * line.
  std::ofstream(file_, std::ios::app) << other << "\n";
  Logger::info(nullptr, "m7");
  EXPECT_EQ(std::vector<std::string>{"INFO : m7"}, tails(file_));
  ASSERT_TRUE(fs::exists(file_ + ".0"));
  EXPECT_EQ(other, linesOf(file_ + ".0").back());

  // Another process rolled the log over: this logger writes to the new file at the
  // path, and neither rolls again nor touches the older files.
  fs::rename(file_ + ".0", file_ + ".1");
  fs::rename(file_, file_ + ".0");
  std::ofstream(file_) << "other process\n";
  // The file at the path now holds 14 bytes, so m8 fits and is appended; .0 keeps m7, and no shift
  // creates .2.
  Logger::info(nullptr, "m8");
  const std::vector<std::string> now = tails(file_);
  ASSERT_EQ(2u, now.size());
  EXPECT_EQ("other process", linesOf(file_).front());
  EXPECT_EQ("INFO : m8", now[1]);
  EXPECT_EQ(std::vector<std::string>{"INFO : m7"}, tails(file_ + ".0"));
  EXPECT_FALSE(fs::exists(file_ + ".2"));
}

TEST_F(LoggerTest, NumberedNamesThatDoNotFitKeepNoOldFiles) {
  // A log file name of 254 characters leaves no room for ".0" in 255.
  std::string deep = dir_ + "/";
  // The whole path, directory included, is padded to 254 characters, so a numbered name would need
  // 256.
  std::string name = deep + std::string(254 - deep.size(), 'n');
  ASSERT_EQ(254u, name.size());
  const size_t line = infoLineLength("m1");
  Logger::init(name, LogLevel::Info, false, static_cast<uint32_t>(line), 3);
  // m1 fills the one-line limit, so m2 rolls over; with no room for a numbered name, m1 is
  // discarded instead of kept.
  Logger::info(nullptr, "m1");
  Logger::info(nullptr, "m2");
  EXPECT_EQ(std::set<std::string>{fs::path(name).filename()}, filesIn(dir_));
  EXPECT_EQ(std::vector<std::string>{"INFO : m2"}, tails(name));
}

TEST_F(LoggerTest, LongLinesAreWrittenWholeAndMessagesStopAt4095) {
  Logger::init(file_, LogLevel::Info, false, 0, 3);
  std::string label(200, 'L');
  std::string medium(300, 'm');
  std::string huge(5000, 'h');
  Logger::info(label.c_str(), "%s", medium.c_str());
  // The 200-character label and the 300-character message pass intact; only the formatted message
  // is capped, so 5000 'h' arrive as 4095.
  Logger::info(nullptr, "%s", huge.c_str());
  std::vector<std::string> lines = tails(file_);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("INFO " + label + ": " + medium, lines[0]);
  EXPECT_EQ("INFO : " + std::string(4095, 'h'), lines[1]);
}

TEST_F(LoggerTest, CallsWithoutALoggerDoNothing) {
  Logger::shutdown();
  // With no logger, error() and a TraceScope write nothing and return normally.
  Logger::error("L", "before");
  { TraceScope scope("L"); }
  Logger::init(dir_ + "/first.log", LogLevel::Info, true, 0, 3);
  Logger::info("L", "first");
  Logger::init(file_, LogLevel::Info, false, 0, 3);  // replaces the first logger
  Logger::info("L", "second");
  // A second shutdown, with no logger left, is also accepted.
  Logger::shutdown();
  Logger::shutdown();
  Logger::error("L", "after");
  { TraceScope scope("L"); }
  // first.log had trace on but saw no scope while it lived, so it holds one line; the second
  // logger never wrote there.
  EXPECT_EQ(std::vector<std::string>{"INFO L: first"}, tails(dir_ + "/first.log"));
  EXPECT_EQ(std::vector<std::string>{"INFO L: second"}, tails(file_));
}

TEST_F(LoggerTest, UnopenableOrEmptyFileNamesDropLinesUntilTheFileCanOpen) {
  // An empty path opens nothing, and the error line is lost.
  Logger::init("", LogLevel::Info, false, 0, 3);
  Logger::error("L", "nowhere");
  std::string later = dir_ + "/later/x.log";
  Logger::init(later, LogLevel::Info, false, 0, 3);
  // The directory does not exist yet, so this line is dropped.
  Logger::error("L", "dropped");
  fs::create_directories(dir_ + "/later");
  // There is no new init: the logger tries to open the file again at this line, and now it
  // succeeds.
  Logger::error("L", "kept");
  EXPECT_EQ(std::vector<std::string>{"ERROR L: kept"}, tails(later));
}

TEST_F(LoggerTest, ThreadsWriteWholeLines) {
  ASSERT_TRUE(ThreadLibrary::isBound()) << "no lib/libmtcompat.so under the build tree";
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  // Rolling over every few kilobytes puts roll-over inside the contention too.
  Logger::init(file_, LogLevel::Info, false, 20000, 1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // The length and the letter both identify the thread, so a line mixing two writers fails the
      // exact comparison below.
      std::string filler(100 + 37 * t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Logger::info("Worker", "t%d i%d %s", t, i, filler.c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();
  Logger::shutdown();

  std::vector<std::vector<int>> seen(kThreads);
  int files = 0;
  for (const std::string& name : filesIn(dir_)) {
    ++files;
    for (const std::string& line : tails(dir_ + "/" + name)) {
      int t = -1;
      int i = -1;
      char filler[512] = {};
      // %511s stops at whitespace; the filler has none, and at most 211 characters it fits the
      // buffer.
      ASSERT_EQ(3, std::sscanf(line.c_str(), "INFO Worker: t%d i%d %511s", &t, &i, filler)) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ("INFO Worker: t" + std::to_string(t) + " i" + std::to_string(i) + " " +
                    std::string(100 + 37 * t, static_cast<char>('a' + t)),
                line);
      seen[t].push_back(i);
    }
  }
  // More than one file shows that roll-over happened while the threads were writing.
  EXPECT_GT(files, 1);
  for (int t = 0; t < kThreads; ++t) {
    // Once sorted, each thread's indices must be exactly 0 to 399, so no line was lost across
    // roll-over and none was written twice.
    std::sort(seen[t].begin(), seen[t].end());
    ASSERT_EQ(static_cast<size_t>(kLines), seen[t].size()) << "thread " << t;
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(i, seen[t][i]);
  }
}
