// Shared fixture of the broker-access tests: a fresh in-memory broker and a debug
// log in a temporary directory.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corbel/control.h"
#include "support/Logger.h"
#include "temp_root.h"

namespace brokertest {

using namespace trelmon::domains::mb::userexit;
using corbel::Function;

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corbel::reset();
    logFile_ = root_.path() + "/broker.log";
    Logger::init(logFile_, LogLevel::Debug, false, 0, 0);
  }
  void TearDown() override {
    Logger::shutdown();
    corbel::reset();
  }

  std::string log() const {
    std::ifstream in(logFile_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Number of log lines that contain text.
  int logged(const std::string& text) const {
    std::istringstream in(log());
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }

  static corbel::Fault fault(int rc, int times, bool override = false, int32_t result = 0) {
    corbel::Fault f;
    f.returnCode = rc;
    f.times = times;
    f.overrideResult = override;
    f.result = result;
    return f;
  }

  trelmon::testing::TempRoot root_;
  std::string logFile_;
};

inline uint64_t calls(Function f) { return corbel::callCount(f); }

}  // namespace brokertest
