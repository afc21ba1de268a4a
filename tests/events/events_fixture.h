// The events tests' common ground: a fresh root and installation directory whose
// tracking library is the recording fake, a log file to read back, and the thread
// library bound from the build tree.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "binding/ThreadLibrary.h"
#include "events/EvsinkLib.h"
#include "fake_evsink.h"
#include "platform/dynload.h"
#include "platform/library_names.h"
#include "support/ConfigManager.h"
#include "support/Logger.h"
#include "temp_root.h"
#include "test_io.h"

namespace trelmon::testing {

namespace ut = trelmon::domains::mb::userexit;

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string lib = build_dir() + "/lib/";
    ASSERT_EQ(::access((lib + platform::kThreadLibraryFile).c_str(), R_OK), 0) << "thread library not built";
    ASSERT_EQ(::access((lib + kFakeEvsinkFile).c_str(), R_OK), 0) << "fake tracking library not built";
    ut::ThreadLibrary::bind(build_dir());
    ut::ConfigManager::getInstance().restoreDefaults();
    installDir_ = root_.path() + "/inst";
    std::filesystem::create_directories(installDir_ + "/lib");
    std::filesystem::create_directories(installDir_ + "/log");
    std::filesystem::create_symlink(lib + kFakeEvsinkFile,
                                    installDir_ + "/lib/" + platform::kTrackingLibraryFile);
    logFile_ = installDir_ + "/log/broxqavo.log";
    setLevel(ut::LogLevel::Info);
  }

  void TearDown() override {
    ut::Logger::shutdown();
    ut::EvsinkLib::unload();
    if (fakeHandle_ != nullptr) platform::free_library(fakeHandle_);
    ut::ConfigManager::getInstance().restoreDefaults();
  }

  // Restarts the log (emptied) at level.
  void setLevel(int level) {
    ut::Logger::shutdown();
    std::filesystem::remove(logFile_);
    ut::ConfigManager::getInstance().setLogLevel(level);
    ut::Logger::init(logFile_, level, false, 0, 3);
  }

  // Loads a fake (file: one of the kFakeEvsink... files) as the installation's
  // tracking library and returns its state.
  FakeEvsink& loadFake(const std::string& file = kFakeEvsinkFile) {
    if (file != fakeFile_) {
      ut::EvsinkLib::unload();
      if (fakeHandle_ != nullptr) platform::free_library(fakeHandle_);
      fakeHandle_ = nullptr;
      const std::string link = installDir_ + "/lib/" + platform::kTrackingLibraryFile;
      EXPECT_EQ(::access((build_dir() + "/lib/" + file).c_str(), R_OK), 0) << file << " not built";
      std::filesystem::remove(link);
      std::filesystem::create_symlink(build_dir() + "/lib/" + file, link);
      fakeFile_ = file;
    }
    EXPECT_TRUE(ut::EvsinkLib::load(installDir_));
    if (fakeHandle_ != nullptr) platform::free_library(fakeHandle_);
    fakeHandle_ = platform::load_library(installDir_ + "/lib/" + platform::kTrackingLibraryFile);
    EXPECT_NE(fakeHandle_, nullptr);
    auto stateOf = reinterpret_cast<FakeEvsinkStateFn>(platform::find_symbol(fakeHandle_, kFakeEvsinkStateSymbol));
    EXPECT_NE(stateOf, nullptr);
    FakeEvsink* fake = stateOf();
    fake->reset();
    return *fake;
  }

  // Every log line without its time, process and thread: "LEVEL label: message".
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::istringstream in(read_whole_file(logFile_));
    const size_t head = std::string("2026-01-01 00:00:00.000 0x00000000 0x00000000 ").size();
    for (std::string line; std::getline(in, line);) lines.push_back(line.size() > head ? line.substr(head) : line);
    return lines;
  }

  size_t countLog(const std::string& line) const {
    std::vector<std::string> lines = log();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  size_t countLogContaining(const std::string& part) const {
    size_t n = 0;
    for (const std::string& line : log()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  TempRoot root_;
  std::string installDir_;
  std::string logFile_;
  platform::LibraryHandle fakeHandle_ = nullptr;
  std::string fakeFile_ = kFakeEvsinkFile;  // what the installation's tracking library is
};

}  // namespace trelmon::testing
