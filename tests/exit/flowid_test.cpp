// The FlowID and the flow context, reached through the UserExit singleton: the
// digest of the seed as md5sum computes it, the counter and its wrap, the
// messages of an empty context.
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "binding/ThreadLibrary.h"
#include "corbel/control.h"
#include "exit/FlowIdentifier.h"
#include "exit/UserExit.h"
#include "platform/host.h"
#include "support/ConfigManager.h"
#include "support/HostUtilities.h"
#include "temp_root.h"
#include "test_io.h"

namespace userexit = trelmon::domains::mb::userexit;
using trelmon::testing::build_dir;

namespace {

class FlowIdTest : public ::testing::Test {
 protected:
  // ThreadLibrary::bind runs before UserExit::create, and the configuration is written before
  // create reads it.
  void SetUp() override {
    corbel::reset();
    corbel::setBrokerNames(u"BRK1", u"main", u"QM1");
    install_ = root_.path() + "/install";
    std::filesystem::create_directories(install_ + "/lib");
    std::filesystem::create_directories(install_ + "/config");
    std::filesystem::create_directories(install_ + "/log");
    std::filesystem::create_symlink(build_dir() + "/lib/libmtcompat.so",
                                    install_ + "/lib/libmtcompat.so");
    std::ofstream(install_ + "/config/broxqavo.cfg") << "logging.level=debug\neventwriter.mt=0\n";
    userexit::ConfigManager::getInstance().restoreDefaults();
    userexit::ThreadLibrary::bind(install_);
    userexit::UserExit::create(install_.c_str());
    exit_ = userexit::UserExit::getInstance();
  }
  void TearDown() override {
    // The pointer is cleared before destroy so that nothing uses it afterwards.
    exit_ = nullptr;
    userexit::UserExit::destroy();
    corbel::reset();
  }

  // The FlowID md5sum gives for the seed of this process and thread at one of the
  // milliseconds from..to with the counter value.
  std::set<std::string> expected(const std::string& flowName, unsigned long thread, uint32_t from,
                                 uint32_t to, unsigned long counter) {
    std::set<std::string> ids;
    // Both from and to are included; the FlowID may have been made at any millisecond between the
    // two samples.
    for (uint32_t ms = from; ms != to + 1; ++ms) {
      // The seed joins host, broker, execution group, flow name, pid, thread, milliseconds and
      // counter, with no separators.
      const std::string seed = std::string(exit_->getHostName()) + "BRK1" + "main" + flowName +
                               std::to_string(getpid()) + std::to_string(thread) +
                               std::to_string(ms) + std::to_string(counter);
      // Written in binary without a newline, so md5sum digests exactly the seed.
      std::ofstream(root_.path() + "/seed", std::ios::binary) << seed;
      auto r = trelmon::testing::run_command("md5sum '" + root_.path() + "/seed'");
      EXPECT_EQ(0, r.code);
      // md5sum prints the 32 hex digits first; they are regrouped 8-4-4-4-12 as a FlowID.
      const std::string hex = r.out.substr(0, 32);
      ids.insert(hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                 hex.substr(16, 4) + "-" + hex.substr(20, 12));
    }
    return ids;
  }

  std::string log() const {
    return trelmon::testing::read_whole_file(install_ + "/log/broxqavo.log");
  }

  trelmon::testing::TempRoot root_;
  std::string install_;
  userexit::UserExit* exit_ = nullptr;
};

TEST_F(FlowIdTest, FlowIdIsTheDigestOfItsSeedAndTheCounterWraps) {
  // A fresh thread, so that its counter starts at 1.
  std::thread([this] {
    const unsigned long thread = trelmon::platform::thread_id();
    // The clock is sampled on both sides of the call, because the exact millisecond the plug-in
    // used is unknown.
    uint32_t from = userexit::currentTimeMillis();
    std::string first = exit_->createFlowIdentifier("OrderFlow").get();
    uint32_t to = userexit::currentTimeMillis();
    EXPECT_EQ(1u, expected("OrderFlow", thread, from, to, 1).count(first)) << first;

    // The counter after 4294967294 is 0, then 1 again.
    auto* counter = static_cast<uint32_t*>(
        userexit::ThreadLibrary::pthread_getspecific(exit_->getFlowKeys().flowCounter));
    ASSERT_NE(nullptr, counter);
    *counter = 4294967294u;
    from = userexit::currentTimeMillis();
    std::string wrapped = exit_->createFlowIdentifier("OrderFlow").get();
    std::string next = exit_->createFlowIdentifier("OrderFlow").get();
    to = userexit::currentTimeMillis();
    EXPECT_EQ(1u, expected("OrderFlow", thread, from, to, 0).count(wrapped));
    EXPECT_EQ(1u, expected("OrderFlow", thread, from, to, 1).count(next));
    EXPECT_EQ(1u, *counter);
  }).join();
  // The warning appears because a FlowID is already in thread-local storage when the next one is
  // created.
  EXPECT_NE(std::string::npos, log().find("WARN UserExit::createFlowIdentifier: Old FlowID exits in TLS"));
}

TEST_F(FlowIdTest, FlowIdsDifferWithinOneMillisecondAndAcrossThreads) {
  std::set<std::string> ids;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      // Four threads × 50 ids = 200; a set of 200 means no id repeats.
      for (int i = 0; i < 50; ++i) mine.push_back(exit_->createFlowIdentifier("SameFlow").get());
      std::lock_guard<std::mutex> lock(mutex);
      ids.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(200u, ids.size());  // 50 a thread come well within a few milliseconds
}

TEST_F(FlowIdTest, LongNamesAreCutSoTheNumbersStillMakeFlowIdsDiffer) {
  // Far longer than the seed buffer, so the name has to be cut.
  const std::string longName(2000, 'n');
  std::string a = exit_->createFlowIdentifier(longName.c_str()).get();
  std::string b = exit_->createFlowIdentifier(longName.c_str()).get();
  EXPECT_EQ(36u, a.size());
  EXPECT_NE(a, b);

  char seed[userexit::kFlowSeedBytes];
  // The broker name is null and adds nothing, so the seed starts "host", "group", then the name.
  const userexit::FlowSeed parts = {"host", nullptr, "group", longName.c_str(), 1, 2, 3, 4294967294ul};
  const size_t length = userexit::formatFlowSeed(parts, seed);
  // The seed fills the buffer up to the last byte, which stays free for the terminator.
  EXPECT_EQ(userexit::kFlowSeedBytes - 1, length);
  EXPECT_EQ("hostgroupnnn", std::string(seed, 12));
  // The last 13 characters are "1", "2", "3" and "4294967294" (1 + 1 + 1 + 10): the name is cut
  // and the numbers are kept whole.
  EXPECT_EQ("1234294967294", std::string(seed + length - 13));
}

TEST_F(FlowIdTest, AnEmptyFlowContextAnswersEmptyAndSaysSo) {
  // A fresh thread, so its flow context in thread-local storage is empty.
  std::thread([this] {
    EXPECT_FALSE(exit_->getFlowName());
    EXPECT_FALSE(exit_->getFlowIdentifier());
    EXPECT_FALSE(exit_->ttStartedEventSent());
    // Each flag value is set twice in a row; repeating a value leaves the answer unchanged.
    exit_->setTTStartedFlag(true);
    exit_->setTTStartedFlag(true);
    EXPECT_TRUE(exit_->ttStartedEventSent());
    exit_->setTTStartedFlag(false);
    exit_->setTTStartedFlag(false);
    EXPECT_FALSE(exit_->ttStartedEventSent());
    // Destroying a flow name that was never set logs a warning and goes on.
    exit_->destroyFlowName();
  }).join();
  const std::string text = log();
  EXPECT_NE(std::string::npos, text.find("WARN UserExit::getFowName: FlowName not in TLS"));
  EXPECT_NE(std::string::npos, text.find("WARN UserExit::getFlowIdentifier: FlowID not in TLS"));
  EXPECT_NE(std::string::npos, text.find("WARN UserExit::destroyFlowName: FlowName not in TLS"));
}

}  // namespace
