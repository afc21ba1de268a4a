// The whole pipeline across restarts: brokersim with the plug-in, the tracking
// library and ttserver as separate processes. Whatever the server's outages, every
// event the broker handed over ends up stored exactly once, after later runs have
// sent what the earlier ones kept in their spools.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "free_port.h"
#include "install_layout.h"
#include "server_process.h"
#include "temp_root.h"

using namespace trelmon::testing;
using Clock = std::chrono::steady_clock;

namespace {

std::string ordersScenario() {
  const char* dir = ::getenv("TRELMON_SOURCE_DIR");
  return std::string(dir != nullptr ? dir : "../..") + "/peers/brokersim/examples/orders.json";
}

// A number the store answers (-1 when it cannot be read yet): its runs stay within the
// store's first block.
long long storeNumber(const std::string& db, const char* sql) {
  sqlite3* handle = nullptr;
  long long n = -1;
  if (sqlite3_open_v2((db + "/000001.block").c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(handle);
  return n;
}

long long storedEvents(const std::string& db) { return storeNumber(db, "SELECT count(*) FROM events"); }

// Events that are the same event stored twice: equal in every column but their row id.
long long doubledEvents(const std::string& db) {
  return storeNumber(db,
                     "SELECT count(*) - (SELECT count(*) FROM (SELECT DISTINCT tx, type, seconds, fraction, "
                     "transaction_id, h_link, v_link, lists FROM events)) FROM events");
}

class PipelineTest : public ::testing::Test {
 protected:
  static constexpr int kThreads = 2;

  void SetUp() override {
    ASSERT_EQ("", layout_.create(root_.path(), root_.path() + "/install"));
    port_ = freeLoopbackPort();
    ASSERT_GT(port_, 0);
    layout_.configure("tcp:127.0.0.1:" + std::to_string(port_));
  }

  int broker(long messages) {
    return layout_.brokersim({ordersScenario()}, kThreads, messages, root_.path() + "/brokersim.out");
  }

  // Events a message of the scenario makes: a run with the server up the whole time,
  // into a store of its own.
  long long eventsPerMessage() {
    constexpr long kMessages = 10;
    ServerProcess server(root_.path() + "/reference.db");
    EXPECT_TRUE(server.start(port_));
    EXPECT_EQ(0, broker(kMessages)) << readWholeFile(root_.path() + "/brokersim.out");
    server.stop(SIGTERM);
    const long long stored = storedEvents(root_.path() + "/reference.db");
    EXPECT_GT(stored, 0);
    EXPECT_EQ(0, stored % (kThreads * kMessages)) << stored;
    return stored / (kThreads * kMessages);
  }

  // Runs brokersim without messages (it sends what the spools hold) until the store
  // holds want events, a few runs at most.
  void sendSpoolsUntilStored(const std::string& db, long long want) {
    for (int run = 0; run < 10 && storedEvents(db) < want; ++run) {
      ASSERT_EQ(0, broker(0)) << readWholeFile(root_.path() + "/brokersim.out");
    }
    EXPECT_EQ(want, storedEvents(db));
  }

  TempRoot root_;
  InstallLayout layout_;
  int port_ = 0;
};

TEST_F(PipelineTest, BrokerStoppedWhileTheServerIsDownLosesNothing) {
  const long long perMessage = eventsPerMessage();
  constexpr long kMessages = 200;
  const long long want = perMessage * kThreads * kMessages;

  // The server is away for the whole run: everything goes to the spools at stop.
  ASSERT_EQ(0, broker(kMessages)) << readWholeFile(root_.path() + "/brokersim.out");
  // The run's counts are logged at every level; no line tells of a drop.
  const std::string log = layout_.log();
  auto count = [&log](const std::string& part) {
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_GE(count(" kept in the spool, 0 dropped;"), 1u) << log;
  EXPECT_EQ(count("dropped"), count(" kept in the spool, 0 dropped;")) << log;

  const std::string db = root_.path() + "/events.db";
  ServerProcess server(db);
  ASSERT_TRUE(server.start(port_));
  sendSpoolsUntilStored(db, want);
  // A further start finds nothing left to send, and nothing is stored twice.
  ASSERT_EQ(0, broker(0));
  EXPECT_EQ(want, storedEvents(db));
  EXPECT_EQ(0, doubledEvents(db));
}

TEST_F(PipelineTest, ServerKilledWhileTheSpoolIsResentStoresEveryEventOnce) {
  const long long perMessage = eventsPerMessage();
  constexpr long kMessages = 3000;
  const long long want = perMessage * kThreads * kMessages;
  ASSERT_EQ(0, broker(kMessages)) << readWholeFile(root_.path() + "/brokersim.out");

  const std::string db = root_.path() + "/events.db";
  {
    ServerProcess server(db);
    ASSERT_TRUE(server.start(port_));
    // A broker start sends the spool; the server dies part-way through.
    pid_t resend = ::fork();
    if (resend == 0) {
      ::_exit(broker(0));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (storedEvents(db) <= 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    server.stop(SIGKILL);
    int status = 0;
    ASSERT_EQ(resend, ::waitpid(resend, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readWholeFile(root_.path() + "/brokersim.out");
  }
  const long long partial = storedEvents(db);
  EXPECT_GT(partial, 0);
  EXPECT_LT(partial, want);

  ServerProcess server(db);
  ASSERT_TRUE(server.start(port_));
  sendSpoolsUntilStored(db, want);
  EXPECT_EQ(0, doubledEvents(db));
}

}  // namespace
