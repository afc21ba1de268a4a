// ttserver prune tells what it removed and how long it took; on a terminal it also
// shows its progress on one line redrawn in place, and off one it writes no such line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "temp_root.h"
#include "test_io.h"
#include "ttstore/store.h"

namespace trelmon::testing {
namespace {

// Transactions of two events each, ending at seconds, then two at a later time. The
// old ones fill the store's first block exactly, which is sealed before this returns:
// a prune drops whole sealed blocks.
std::string storeWithOldTransactions(const std::string& dir, int old) {
  const std::string db = dir + "/events.db";
  tt::BlockStoreOptions blocks;
  blocks.blockEvents = static_cast<uint64_t>(old) * 2;
  std::unique_ptr<tt::Store> store = tt::openSqliteStore(db, tt::StoreAccess::ReadWrite, blocks);
  std::vector<tt::IncomingEvent> batch;
  tt::SessionId session{};
  session[0] = 9;
  uint64_t seq = 0;
  auto add = [&](int flow, uint32_t seconds) {
    for (int type : {5, 4}) {
      tt::Event e;
      e.type = type;
      e.seconds = seconds;
      e.verticalLinkId = "FlowID=f" + std::to_string(flow);
      batch.push_back({session, ++seq, e});
    }
  };
  for (int i = 0; i < old; ++i) add(i, 1000);
  store->insertBatch(batch);
  batch.clear();
  add(old, 5000);
  add(old + 1, 5000);
  store->insertBatch(batch);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read_whole_file(db + "/catalogue").find(" sealed ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return db;
}

TEST(PruneCommand, SaysWhatItRemovedAndHowLong) {
  TempRoot root;
  const std::string db = storeWithOldTransactions(root.path(), 3);
  const std::string errFile = root.path() + "/prune.err";
  CommandResult r = run_command(build_dir() + "/bin/ttserver prune --db " + db + " --before 2000 2>" + errFile);
  EXPECT_EQ(r.code, 0) << r.out;
  const size_t said = r.out.find("removed 3 transactions (6 events) from sqlite:");
  ASSERT_NE(said, std::string::npos) << r.out;
  const size_t in = r.out.find(" in ", said);
  ASSERT_NE(in, std::string::npos) << r.out;
  char* end = nullptr;
  const double seconds = std::strtod(r.out.c_str() + in + 4, &end);
  EXPECT_GE(seconds, 0.0);
  EXPECT_LT(seconds, 600.0);
  EXPECT_STREQ(end, " s\n") << r.out;
  // Off a terminal nothing is redrawn.
  EXPECT_EQ(read_whole_file(errFile), "");
}

TEST(PruneCommand, ShowsProgressOnATerminal) {
  TempRoot root;
  const std::string db = storeWithOldTransactions(root.path(), 3);
  // script gives the command a pseudo-terminal and copies what it shows.
  CommandResult r = run_command("script -qec '" + build_dir() + "/bin/ttserver prune --db " + db +
                                " --before 2000' /dev/null");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("\r\033[Kttserver prune: "), std::string::npos) << r.out;  // redrawn in place
  EXPECT_NE(r.out.find(" removed so far, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("removed 3 transactions (6 events)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace trelmon::testing
