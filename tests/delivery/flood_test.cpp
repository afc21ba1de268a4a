// A flood of garbage connections from one address: the server shuts that peer out
// after its bad frames, records a bounded number of them, and goes on storing the
// events of a well-formed client from another address.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "raw_client.h"
#include "server_process.h"
#include "temp_root.h"
#include "test_io.h"
#include "tt_samples.h"
#include "tracking/tracking_api.h"
#include "ttstore/store.h"
#include "waiting.h"

using namespace trelmon::testing;
using namespace trelmon::tt;

namespace {

// Connects from 127.0.0.2, sends a frame of unknown version and closes, count times.
// Connections the server closes at once (the shut-out peer) count as made too.
void flood(int port, int count, std::atomic<int>& made) {
  const std::string garbage("\x02\x00\x00\x00\x09\x02", 6);
  for (int i = 0; i < count; ++i) {
    int fd = rawConnect(port, "127.0.0.2");
    if (fd < 0) continue;
    ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    ::close(fd);
    ++made;
  }
}

}  // namespace

TEST(Flood, AWellFormedClientIsServedDuringTwentyThousandGarbageConnections) {
  constexpr int kGarbage = 20000;
  constexpr int kEvents = 2000;
  constexpr int kPeerFaults = 50;
  TempRoot root;
  const std::string db = root.path() + "/events.db";
  ServerProcess server(db);
  server.configure("tcp", {"--peer-faults", std::to_string(kPeerFaults), "--peer-window", "600"},
                   root.path() + "/server.err");
  ASSERT_TRUE(server.start()) << server.startLine();

  std::atomic<int> made{0};
  std::thread flooder(flood, server.port(), kGarbage, std::ref(made));
  EXPECT_TRUE(eventually([&] { return made.load() >= 1000; })) << "the flood is under way";
  const std::string address = server.address();
  ConnectionSettings s = senderSettings(address, 50);
  ASSERT_EQ(WOKA_init(&s), 0);
  int tracked = 0;
  for (int i = 0; i < kEvents; ++i) {
    RecordHolder holder(sampleEvent(i));
    tracked += WOKA_track(&s, &holder.record()) == 0 ? 1 : 0;
  }
  const int32_t closed = WOKA_shutdown(&s);
  const int sentDuringFlood = made.load();
  flooder.join();
  EXPECT_EQ(closed, 0) << "every event acknowledged";
  EXPECT_EQ(tracked, kEvents);
  EXPECT_LT(sentDuringFlood, kGarbage) << "the client finished while the flood went on";
  EXPECT_GT(made.load(), kGarbage * 9 / 10) << "the flood reached the server";
  ASSERT_EQ(server.stop(SIGTERM), 0);

  auto store = openSqliteStore(db);
  uint64_t stored = 0;
  for (const TransactionSummary& t : store->listTransactions({})) stored += t.eventCount;
  EXPECT_EQ(stored, static_cast<uint64_t>(kEvents));
  // Within one window the peer's bad frames up to the limit are recorded, the rest refused.
  EXPECT_EQ(store->badFrameCount(), static_cast<uint64_t>(kPeerFaults));
  const std::string log = read_whole_file(root.path() + "/server.err");
  EXPECT_NE(log.find("peer shut out: 127.0.0.2"), std::string::npos) << log.substr(0, 2000);
  EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 200) << "no line per connection";
}
