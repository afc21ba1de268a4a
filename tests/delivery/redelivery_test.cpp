// Delivery across server crashes: four threads, each with its own settings, send
// 100000 events while ttserver is killed and restarted twice; each is stored once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "server_process.h"
#include "temp_root.h"
#include "tracking/tracking_api.h"
#include "ttstore/store.h"
#include "ttwire.h"
#include "waiting.h"

using namespace trelmon::testing;
using namespace trelmon::tt;

// The main thread kills the server with SIGKILL twice while the four threads send, so every thread
// must ride through two lost connections and still have each of its 25000 events stored exactly
// once.
TEST(Redelivery, EveryEventStoredExactlyOnceAcrossTwoServerKills) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25000;
  TempRoot root;
  std::string db = root.path() + "/events.db";
  ServerProcess server(db);
  ASSERT_TRUE(server.start()) << server.startLine();
  // The port is kept so that both restarts listen where the clients already point; `address` is
  // built once from the first start.
  const int port = server.port();
  const std::string address = server.address();

  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ConnectionSettings s{};
      s.server = address.c_str();
      s.connect_timeout = 2000;
      s.connect_retry_interval = 20;
      s.queue_size = 1000;
      if (WOKA_init(&s) != 0) {
        ++failures;
        return;
      }
      Event e;
      e.type = 3;
      e.verticalLinkId = "FlowID=thread" + std::to_string(t);
      e.horizontalStitchIds = {{"QueueName", "Q"}, {"ProcessID", "1"}};
      for (int i = 0; i < kPerThread; ++i) {
        e.transactionId = std::to_string(i);
        RecordHolder holder(e);
        // Non-zero means not accepted: hand the same event again, as a writer would.
        if (!trackUntilAccepted([&] { return WOKA_track(&s, &holder.record()); }, &refused)) {
          ++failures;
          break;
        }
        ++accepted;
      }
      if (WOKA_shutdown(&s) != 0) ++failures;
    });
  }
  auto waitFor = [&](int count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (accepted.load() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return accepted.load() >= count;
  };
  // Round 1 waits for 30000 accepted events and round 2 for 60000, out of 100000. Both kills
  // therefore fall while events are still being sent.
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(waitFor(round * 30000));
    server.stop(SIGKILL);
    ASSERT_TRUE(server.start(port)) << server.startLine();
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // `stop` returns 0 only for a normal exit with status 0; a process ended by a signal gives -1.
  ASSERT_EQ(server.stop(SIGTERM), 0);

  auto store = openSqliteStore(db);
  uint64_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    std::optional<Transaction> tx = store->transaction("thread" + std::to_string(t));
    ASSERT_TRUE(tx);
    std::set<int> seen;
    for (const StoredEvent& se : tx->events) seen.insert(std::stoi(se.event.transactionId));
    // A row count above 25000 means duplicates, and one below means losses.
    EXPECT_EQ(tx->events.size(), static_cast<size_t>(kPerThread)) << "thread " << t << " duplicates or losses";
    // The set holds only distinct numbers, so this fails on a repeated number even when a loss
    // elsewhere keeps the row count at 25000.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kPerThread)) << "thread " << t;
    total += tx->events.size();
  }
  EXPECT_EQ(total, static_cast<uint64_t>(kThreads * kPerThread));
  // Printed and not asserted, since how many attempts are refused depends on timing.
  std::printf("refused while the server was down: %d\n", refused.load());
}
