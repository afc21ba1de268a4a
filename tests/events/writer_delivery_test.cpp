// The event writer with the real tracking library and tracking server: events from
// four broker threads reach the store exactly once while the server is killed and
// restarted twice, and events spooled while the server was down are stored once by
// the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "binding/ThreadLibrary.h"
#include "events/EvsinkLib.h"
#include "events/TTEvent.h"
#include "events/TTEventWriter.h"
#include "events/Spool.h"
#include "events/ThreadExecutor.h"
#include "platform/library_names.h"
#include "server_process.h"
#include "support/ConfigManager.h"
#include "support/Logger.h"
#include "temp_root.h"
#include "test_io.h"
#include "waiting.h"
#include "ttstore/store.h"

namespace trelmon::testing {
namespace {

namespace ut = trelmon::domains::mb::userexit;

ut::TTEvent::Text textOf(const std::string& value) {
  ut::TTEvent::Text text(new char[value.size() + 1]);
  std::memcpy(text.get(), value.c_str(), value.size() + 1);
  return text;
}

uint64_t storedEvents(const std::string& db) {
  uint64_t total = 0;
  for (const tt::TransactionSummary& summary : tt::openSqliteStore(db)->listTransactions({})) {
    total += summary.eventCount;
  }
  return total;
}

// Delivery across server kills takes a while under the sanitizers: a generous deadline.
constexpr std::chrono::seconds kDeliveryDeadline{180};
constexpr std::chrono::milliseconds kDeliveryPoll{50};

// An installation at installDir whose lib/ holds the built tracking library; ""
// when it is ready (ttserver built too), otherwise what is missing.
std::string layTrackingLibrary(const std::string& installDir) {
  const std::string lib = build_dir() + "/lib/";
  if (::access((lib + platform::kTrackingLibraryFile).c_str(), R_OK) != 0) return "tracking library not built";
  if (::access((build_dir() + "/bin/ttserver").c_str(), X_OK) != 0) return "ttserver not built";
  std::error_code ec;
  std::filesystem::create_directories(installDir + "/lib", ec);
  std::filesystem::create_symlink(lib + platform::kTrackingLibraryFile,
                                  installDir + "/lib/" + platform::kTrackingLibraryFile, ec);
  return ec ? "cannot link the tracking library: " + ec.message() : "";
}

TEST(WriterDelivery, EveryEventStoredExactlyOnceAcrossTwoServerKills) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25000;
  // Each thread's share of the three rounds; the server is killed after the first two.
  const int rounds[] = {7500, 7500, 10000};

  TempRoot root;
  const std::string installDir = root.path() + "/inst";
  ASSERT_EQ("", layTrackingLibrary(installDir));
  const std::string db = root.path() + "/events.db";
  ServerProcess server(db);
  ASSERT_TRUE(server.start()) << server.startLine();
  const int port = server.port();

  ut::ThreadLibrary::bind(build_dir());
  ut::Logger::init(root.path() + "/broxqavo.log", ut::LogLevel::Warn, false, 0, 3);
  ut::ConfigManager::getInstance().setLogLevel(ut::LogLevel::Warn);
  ASSERT_TRUE(ut::EvsinkLib::load(installDir));

  ut::Settings settings;
  settings.ttas = server.address();
  auto writer = boost::shared_ptr<ut::TTEventWriter>(new ut::TTEventWriter(settings));
  ut::ThreadExecutor executor;
  executor.execute(writer);

  int sent = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        const std::string flow = "FlowID=thread" + std::to_string(t);
        for (int i = sent; i < sent + rounds[round]; ++i) {
          ut::TTEventWriter::EventPtr event(new ut::TTEvent(3));
          event->setVerticalLinkId(textOf(flow));
          event->setTransactionId(textOf(std::to_string(i)));
          writer->send(event);
        }
      });
    }
    for (std::thread& producer : producers) producer.join();
    sent += rounds[round];
    if (round == 2) break;
    // Killed while the writer is half way through delivering the round.
    const size_t half = static_cast<size_t>(kThreads * rounds[round] / 2);
    ASSERT_TRUE(eventually([&] { return writer->queuedEvents() <= half; }, kDeliveryDeadline,
                           kDeliveryPoll));
    server.stop(SIGKILL);
    ASSERT_TRUE(server.start(port)) << server.startLine();
  }
  ASSERT_TRUE(eventually([&] { return storedEvents(db) >= uint64_t{kThreads} * kPerThread; },
                         kDeliveryDeadline, kDeliveryPoll))
      << storedEvents(db) << " stored";
  writer->stop();
  executor.join();
  EXPECT_EQ(writer->droppedEvents(), 0u);
  writer.reset();
  ut::EvsinkLib::unload();
  ut::Logger::shutdown();
  size_t refusals = 0;
  const std::string log = read_whole_file(root.path() + "/broxqavo.log");
  for (size_t at = log.find("EVSINK failed to send event"); at != std::string::npos;
       at = log.find("EVSINK failed to send event", at + 1)) {
    ++refusals;
  }
  std::printf("tracking library refusals while the server was away: %zu\n", refusals);
  ASSERT_EQ(server.stop(SIGTERM), 0);

  auto store = tt::openSqliteStore(db);
  for (int t = 0; t < kThreads; ++t) {
    std::optional<tt::Transaction> flow = store->transaction("thread" + std::to_string(t));
    ASSERT_TRUE(flow) << "thread " << t;
    std::set<std::string> ids;
    for (const tt::StoredEvent& stored : flow->events) ids.insert(stored.event.transactionId);
    EXPECT_EQ(flow->events.size(), static_cast<size_t>(kPerThread)) << "thread " << t << ": duplicates or losses";
    EXPECT_EQ(ids.size(), static_cast<size_t>(kPerThread)) << "thread " << t;
  }
}

// Sends count events of each of threads flows "spoolN", numbered from first on.
void sendFlows(ut::TTEventWriter& writer, int threads, int first, int count) {
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    producers.emplace_back([&writer, t, first, count] {
      const std::string flow = "FlowID=spool" + std::to_string(t);
      for (int i = first; i < first + count; ++i) {
        ut::TTEventWriter::EventPtr event(new ut::TTEvent(3));
        event->setVerticalLinkId(textOf(flow));
        event->setTransactionId(textOf(std::to_string(i)));
        writer.send(event);
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
}

// The broker stops while the server is down: its events wait in the spool, and the
// next start, with the server back, stores them and its own, every one once.
TEST(WriterDelivery, EventsSpooledWhileTheServerWasDownAreStoredOnceByTheNextStart) {
  constexpr int kThreads = 2, kFirstRun = 5000, kSecondRun = 1000;
  TempRoot root;
  const std::string installDir = root.path() + "/inst";
  ASSERT_EQ("", layTrackingLibrary(installDir));
  const std::string db = root.path() + "/events.db";
  ServerProcess server(db);
  ASSERT_TRUE(server.start()) << server.startLine();
  const int port = server.port();
  server.stop(SIGKILL);  // down before the broker starts

  ut::ThreadLibrary::bind(build_dir());
  ut::Logger::init(root.path() + "/broxqavo.log", ut::LogLevel::Warn, false, 0, 3);
  ut::ConfigManager::getInstance().setLogLevel(ut::LogLevel::Warn);
  ASSERT_TRUE(ut::EvsinkLib::load(installDir));
  ut::Settings settings;
  settings.ttas = "tcp:127.0.0.1:" + std::to_string(port);
  settings.spoolDir = root.path() + "/spool";

  {
    auto writer = boost::shared_ptr<ut::TTEventWriter>(new ut::TTEventWriter(settings));
    ut::ThreadExecutor executor;
    executor.execute(writer);
    sendFlows(*writer, kThreads, 0, kFirstRun);
    writer->stop();
    executor.join();
    EXPECT_EQ(writer->spooledEvents(), uint64_t{kThreads} * kFirstRun);
    EXPECT_EQ(writer->droppedEvents(), 0u);
  }

  ASSERT_TRUE(server.start(port)) << server.startLine();
  {
    auto writer = boost::shared_ptr<ut::TTEventWriter>(new ut::TTEventWriter(settings));
    ut::ThreadExecutor executor;
    executor.execute(writer);
    sendFlows(*writer, kThreads, kFirstRun, kSecondRun);
    ASSERT_TRUE(eventually([&] { return storedEvents(db) >= uint64_t{kThreads} * (kFirstRun + kSecondRun); }))
        << storedEvents(db) << " stored";
    writer->stop();
    executor.join();
    EXPECT_EQ(writer->droppedEvents(), 0u);
  }
  ut::EvsinkLib::unload();
  ut::Logger::shutdown();
  ASSERT_EQ(server.stop(SIGTERM), 0);

  auto store = tt::openSqliteStore(db);
  for (int t = 0; t < kThreads; ++t) {
    std::optional<tt::Transaction> flow = store->transaction("spool" + std::to_string(t));
    ASSERT_TRUE(flow) << "thread " << t;
    std::set<std::string> ids;
    for (const tt::StoredEvent& stored : flow->events) ids.insert(stored.event.transactionId);
    EXPECT_EQ(flow->events.size(), size_t{kFirstRun + kSecondRun}) << "thread " << t << ": duplicates or losses";
    EXPECT_EQ(ids.size(), size_t{kFirstRun + kSecondRun}) << "thread " << t;
  }
}

// The consumed offset in the header of a spool segment (bytes 8 to 15).
uint64_t consumedOffset(const std::string& segment) {
  std::ifstream in(segment, std::ios::binary);
  uint64_t offset = 0;
  in.seekg(8);
  in.read(reinterpret_cast<char*>(&offset), sizeof offset);
  return in ? offset : 0;
}

std::vector<std::string> spoolSegments(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".spool") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A writer on its executor for one stage of a test: stopped and joined at the end of
// its scope, also when an assertion ends the test early.
struct StagedWriter {
  explicit StagedWriter(const ut::Settings& settings) : writer(new ut::TTEventWriter(settings)) {
    executor.execute(writer);
  }
  ~StagedWriter() { stopAndJoin(); }
  void stopAndJoin() {
    writer->stop();
    executor.join();
  }
  boost::shared_ptr<ut::TTEventWriter> writer;
  ut::ThreadExecutor executor;
};

// A spool is being sent when the broker dies: the next start finds its segments with
// the first chunk's delivery saved while the server has stored far more (as after
// a SIGKILL between a confirmation and the header's update), or finds a header whose
// consumed field a flipped bit damaged. Sending them again stores nothing twice and
// loses nothing.
TEST(WriterDelivery, ASpoolSentAgainAfterAKillOrWithADamagedHeaderStoresNothingTwice) {
  constexpr int kThreads = 2, kEach = 10000;
  struct Case {
    const char* name;
    bool damageConsumed;
  };
  const Case cases[] = {{"killed while the spool was sent", false}, {"consumed field damaged", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    const std::string installDir = root.path() + "/inst";
    ASSERT_EQ("", layTrackingLibrary(installDir));
    const std::string db = root.path() + "/events.db";
    ServerProcess server(db);
    ASSERT_TRUE(server.start()) << server.startLine();
    const int port = server.port();
    server.stop(SIGKILL);

    ut::ThreadLibrary::bind(build_dir());
    ut::Logger::init(root.path() + "/broxqavo.log", ut::LogLevel::Warn, false, 0, 3);
    ut::ConfigManager::getInstance().setLogLevel(ut::LogLevel::Warn);
    ASSERT_TRUE(ut::EvsinkLib::load(installDir));
    ut::Settings settings;
    settings.ttas = "tcp:127.0.0.1:" + std::to_string(port);
    settings.spoolDir = root.path() + "/spool";
    const std::string snapshot = root.path() + "/snapshot";
    std::filesystem::create_directories(snapshot);

    {  // the server is down: everything goes to the spool
      StagedWriter first(settings);
      sendFlows(*first.writer, kThreads, 0, kEach);
      first.stopAndJoin();
      ASSERT_EQ(first.writer->spooledEvents(), uint64_t{kThreads} * kEach);
    }
    const std::vector<std::string> spooled = spoolSegments(settings.spoolDir);
    ASSERT_FALSE(spooled.empty());
    for (const std::string& segment : spooled) {
      std::filesystem::copy_file(segment, snapshot + "/" + std::filesystem::path(segment).filename().string());
    }
    ASSERT_TRUE(server.start(port)) << server.startLine();
    {  // the spool is sent whole
      StagedWriter second(settings);
      ASSERT_TRUE(eventually([&] { return storedEvents(db) >= uint64_t{kThreads} * kEach; }, kDeliveryDeadline,
                             kDeliveryPoll))
          << storedEvents(db) << " stored";
    }
    // The next start finds the segments as a kill left them: the first chunk's
    // delivery saved, the server holding far more.
    const std::vector<std::string> kept = spoolSegments(snapshot);
    for (const std::string& segment : kept) {
      std::filesystem::copy_file(segment, settings.spoolDir + "/" + std::filesystem::path(segment).filename().string(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    {
      ut::Spool spool(settings.spoolDir, 1ull << 30);
      ASSERT_TRUE(spool.open()) << spool.error();
      ut::Spool::Chunk chunk;
      ASSERT_TRUE(spool.read(chunk, 64 * 1024));
      spool.consume(chunk.payloads.size());
    }
    ASSERT_GT(consumedOffset(settings.spoolDir + "/" + std::filesystem::path(kept.front()).filename().string()), 32u);
    if (c.damageConsumed) {
      std::fstream file(settings.spoolDir + "/" + std::filesystem::path(kept.front()).filename().string(),
                        std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(9);
      char byte = 0;
      file.read(&byte, 1);
      byte = static_cast<char>(byte ^ 0x04);
      file.seekp(9);
      file.write(&byte, 1);
    }
    {
      StagedWriter third(settings);
      ASSERT_TRUE(eventually([&] { return spoolSegments(settings.spoolDir).empty(); }, kDeliveryDeadline,
                             kDeliveryPoll))
          << "the spool was not sent";
      third.stopAndJoin();
      EXPECT_EQ(third.writer->droppedEvents(), 0u);
    }
    ut::EvsinkLib::unload();
    ut::Logger::shutdown();
    ASSERT_EQ(server.stop(SIGTERM), 0);

    auto store = tt::openSqliteStore(db);
    for (int t = 0; t < kThreads; ++t) {
      std::optional<tt::Transaction> flow = store->transaction("spool" + std::to_string(t));
      ASSERT_TRUE(flow) << "thread " << t;
      std::set<std::string> ids;
      for (const tt::StoredEvent& stored : flow->events) ids.insert(stored.event.transactionId);
      EXPECT_EQ(flow->events.size(), size_t{kEach}) << "thread " << t << ": stored twice or lost";
      EXPECT_EQ(ids.size(), size_t{kEach}) << "thread " << t;
    }
  }
}

}  // namespace
}  // namespace trelmon::testing
