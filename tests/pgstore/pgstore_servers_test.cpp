// Two ttservers in front of one PostgreSQL database, each fed by its own sender; one
// server is killed mid-run and started again, and its sender resends what was not
// acknowledged: every event is stored exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "pg_server.h"
#include "server_process.h"
#include "temp_root.h"
#include "tracking/tracking_api.h"
#include "ttstore/store.h"
#include "ttwire.h"
#include "waiting.h"

using namespace trelmon::testing;
using namespace trelmon::tt;

// Starts PostgreSQL with a fresh database, two servers pointing at it, and one sender thread per
// server tracking 20000 events with distinct transaction ids. The main thread watches sender 0's
// accepted count to pick the kill moment, then restarts server 0. After joining senders and
// stopping servers, it reads each sender's transaction through the store and counts the raw rows
// in SQL.
TEST(PgServers, TwoServersOneDatabaseStoreEveryEventOnceAcrossAKill) {
  constexpr int kSenders = 2;
  constexpr int kPerSender = 20000;
  TempRoot root;
  PgServer pg;
  ASSERT_TRUE(pg.start()) << pg.why();
  ASSERT_TRUE(pg.createDatabase("tt")) << pg.why();
  ServerProcess servers[kSenders] = {ServerProcess(pg.uri()), ServerProcess(pg.uri())};
  std::string addresses[kSenders];
  for (int i = 0; i < kSenders; ++i) {
    ASSERT_TRUE(servers[i].start()) << servers[i].startLine();
    addresses[i] = servers[i].address();
  }

  // Per-sender counts that the main thread polls; only sender 0's count times the kill.
  std::atomic<int> accepted[kSenders] = {};
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      ConnectionSettings s{};
      s.server = addresses[t].c_str();
      s.connect_timeout = 2000;
      s.connect_retry_interval = 20;
      s.queue_size = 1000;
      if (WOKA_init(&s) != 0) {
        ++failures;
        return;
      }
      Event e;
      e.type = 3;
      e.verticalLinkId = "FlowID=sender" + std::to_string(t);
      // The eight-byte id repeats the sender index, so the two senders' stitch ids differ.
      e.horizontalStitchIds = {{"QueueName", "Q"}, {"ZKMBID", std::string(8, static_cast<char>(t))}};
      for (int i = 0; i < kPerSender; ++i) {
        e.seconds = static_cast<uint32_t>(i);
        e.transactionId = std::to_string(i);
        RecordHolder holder(e);
        // A sender stops at the first event trackUntilAccepted gives up on, so accepted[t] counts
        // a contiguous prefix.
        if (!trackUntilAccepted([&] { return WOKA_track(&s, &holder.record()); })) {
          ++failures;
          break;
        }
        ++accepted[t];
      }
      if (WOKA_shutdown(&s) != 0) ++failures;
    });
  }
  // Kill the first server once its sender is a third through, while the second
  // server keeps storing.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // With integer division the threshold is 20000 / 3 = 6666 events.
  while (accepted[0].load() < kPerSender / 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GE(accepted[0].load(), kPerSender / 3);
  servers[0].stop(SIGKILL);
  // Restarting on the old port lets the sender, still configured with the same address, reconnect
  // to it.
  ASSERT_TRUE(servers[0].start(servers[0].port())) << servers[0].startLine();
  for (auto& th : senders) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (ServerProcess& server : servers) EXPECT_EQ(server.stop(SIGTERM), 0);

  auto store = openPostgresStore(pg.uri());
  for (int t = 0; t < kSenders; ++t) {
    // The key matches the FlowID value set for that sender.
    std::optional<Transaction> tx = store->transaction("sender" + std::to_string(t));
    ASSERT_TRUE(tx);
    std::set<int> seen;
    for (const StoredEvent& se : tx->events) seen.insert(std::stoi(se.event.transactionId));
    // Equal sizes with the set below rule out a duplicate hiding a loss.
    EXPECT_EQ(tx->events.size(), static_cast<size_t>(kPerSender)) << "sender " << t << ": duplicates or losses";
    EXPECT_EQ(seen.size(), static_cast<size_t>(kPerSender)) << "sender " << t;
  }
  std::string rows;
  ASSERT_TRUE(pg.query("SELECT count(*) FROM events", rows));
  // Expects 2 * 20000 = 40000 rows in total.
  EXPECT_EQ(rows, std::to_string(kSenders * kPerSender));
}
