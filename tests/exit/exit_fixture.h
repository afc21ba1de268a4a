// An installation of the plug-in for one test: a fresh platform root, the registry's
// InstallDir, the thread library, a recording tracking and sequence library, a
// configuration file, and libflowtap.so loaded as the broker loads it.
#pragma once
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corbel/control.h"
#include "exit_library.h"
#include "fake_sink.h"
#include "model.h"
#include "platform/registry.h"
#include "scenario.h"
#include "temp_root.h"
#include "test_io.h"

namespace exittest {

namespace fs = std::filesystem;
using trelmon::testing::build_dir;

class ExitFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    corbel::reset();
    corbel::setBrokerNames(u"BRK1", u"main", u"QM1");
    install_ = root_.path() + "/install";
    fs::create_directories(install_ + "/lib/1");
    fs::create_directories(install_ + "/config");
    fs::create_directories(install_ + "/log");
    const std::string lib = build_dir() + "/lib";
    fs::create_symlink(lib + "/libmtcompat.so", install_ + "/lib/libmtcompat.so");
    fs::create_symlink(lib + "/libfakesink.so", install_ + "/lib/libevsink.so");
    fs::create_symlink(lib + "/libfakesink.so", install_ + "/lib/1/libQAVOCommonShared.so");
    std::ofstream(install_ + "/config/qavozkexits.cfg") << "SharedBuildNumber=1\n";
    // The test holds the recording library open, so the plug-in loads this instance.
    sinkHandle_ = dlopen((lib + "/libfakesink.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, sinkHandle_) << dlerror();
    auto get = reinterpret_cast<fake_sink_fn>(dlsym(sinkHandle_, "fake_sink"));
    ASSERT_NE(nullptr, get);
    sink_ = get();
    sink_->reset();
    writeConfig("");
    setInstallDir(install_);
    ASSERT_TRUE(library_.load(build_dir() + "/lib/libflowtap.so")) << library_.error();
  }

  void TearDown() override {
    library_.unload();
    corbel::reset();
    if (sinkHandle_ != nullptr) dlclose(sinkHandle_);
  }

  // Debug level and a synchronous writer unless extra says otherwise (later keys win).
  // Without withSequence the shared sequence library is not configured.
  void writeConfig(const std::string& extra, bool withSequence = true) {
    std::ofstream out(install_ + "/config/broxqavo.cfg");
    out << "logging.level=debug\neventwriter.mt=0\n";
    if (withSequence) out << "qavo.zk.InstallDir=" << install_ << "\n";
    out << extra;
  }

  static void setInstallDir(const std::string& dir) {
    namespace reg = trelmon::platform;
    reg::RegistryKey* key = nullptr;
    ASSERT_EQ(reg::kRegistryOk, reg::registry_create_key(
        nullptr, "SOFTWARE\\Orvik\\Halden\\Quorel\\Sarnet Message Broker", &key));
    ASSERT_EQ(reg::kRegistryOk, reg::registry_set_string(key, "InstallDir", dir));
    reg::registry_close_key(key);
  }

  void start() {
    library_.initialize();
    exits_ = brokersim::Exits::registered();
    ASSERT_EQ(1u, exits_.size());
  }

  std::string log() const {
    return trelmon::testing::read_whole_file(install_ + "/log/broxqavo.log");
  }
  // Lines of the log that contain every one of the texts.
  size_t logLines(std::initializer_list<std::string> texts) const {
    size_t count = 0;
    std::string text = log();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      bool all = true;
      for (const auto& t : texts) all = all && line.find(t) != std::string::npos;
      if (all) ++count;
      start = end + 1;
    }
    return count;
  }

  std::vector<fakesink::Event> events() { return sink_->taken(); }

  // A model from a scenario text (JSON, as brokersim reads it).
  static std::unique_ptr<brokersim::Model> model(const std::string& json) {
    return std::make_unique<brokersim::Model>(brokersim::parseScenario(json, "test"));
  }

  trelmon::testing::TempRoot root_;
  std::string install_;
  void* sinkHandle_ = nullptr;
  fakesink::Sink* sink_ = nullptr;
  brokersim::ExitLibrary library_;
  brokersim::Exits exits_;
};

// The value of a named entry, or "<absent>".
inline std::string valueOf(const fakesink::Pairs& pairs, const std::string& name) {
  for (const auto& p : pairs) {
    if (p.first == name) return p.second;
  }
  return "<absent>";
}

inline std::vector<std::string> namesOf(const fakesink::Pairs& pairs) {
  std::vector<std::string> names;
  for (const auto& p : pairs) names.push_back(p.first);
  return names;
}

inline std::vector<int> typesOf(const std::vector<fakesink::Event>& events) {
  std::vector<int> types;
  for (const auto& e : events) types.push_back(e.type);
  return types;
}

}  // namespace exittest
