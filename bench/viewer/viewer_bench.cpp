// The viewer's pages over a store of many events in blocks, each through HTTP: the
// flows page, one flow over time, one transaction by FlowID, a stitched transaction
// and the first page of the list; the first answer (cold) and the median of the
// rounds after it, against the targets at 100 M events.
//
//   viewer_bench [EVENTS [DIR [ROUNDS]]]
//
// EVENTS defaults to 10,000,000. With DIR the store is made there when it does not
// exist and kept; when it exists it is read as it is, so builds before and after a
// change can be measured on one store, and any store will do (one store_prefill made
// of the plug-in's events too): the FlowIDs asked for are taken from its blocks, spread
// over all of them, and the flow from its flows page. ROUNDS caps the rounds of every
// page (for a build whose pages take seconds). Before the pages it times what a seal
// spends on its block's summary and on looking up its new edges in the blocks before
// it (the rows of theirs it takes), and such a lookup of 10,000 FlowIDs.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "temp_root.h"
#if __has_include("store/sqlite/block_summary.h")
#include "store/sqlite/block_summary.h"
#include "store/sqlite/sqlite_block.h"
#define HAVE_BLOCK_SUMMARY 1
#endif
#if __has_include("store/sqlite/late_rows.h")
#include "store/sqlite/block_catalogue.h"
#include "store/sqlite/late_rows.h"
#define HAVE_LATE_ROWS 1
#endif
#include "ttstore/store.h"
#include "viewer/viewer.h"

using namespace trelmon::tt;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEventsPerFlow = 10;

std::string flowIdOfIndex(int flow) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", flow, flow);
  return buf;
}

// Flows of ten events, ten flows a second; flows 2k and 2k+1 share a message id (a
// stitched pair); seven flow names.
IncomingEvent sampleEvent(int i) {
  IncomingEvent in;
  in.session.fill(7);
  in.seq = static_cast<uint64_t>(i) + 1;
  Event& e = in.event;
  int flow = i / kEventsPerFlow, step = i % kEventsPerFlow;
  e.type = step == 0 ? 5 : step == kEventsPerFlow - 1 ? 4 : 3;
  e.seconds = 1700000000u + static_cast<uint32_t>(flow / 10);
  e.fraction = static_cast<uint32_t>(step) << 24;
  e.verticalLinkId = "FlowID=" + flowIdOfIndex(flow);
  e.verticalCallerType = 10;
  e.transactionData = {{"UserExitBuild", "1773"}};
  e.verticalContext = {{"ComponentName", "Sarnet Message Broker"}, {"TransactionName", "OrderFlow" + std::to_string(flow % 7)},
                       {"ApplicationName", "group1"}, {"ServerName", "host1"}};
  e.horizontalStitchIds = {{"ProcessID", "4242"}, {"ThreadID", "17"}, {"QueueManagerName", "QM1"},
                           {"QueueName", "ORDERS.OUT"}, {"MessageID", "MSG-" + std::to_string(flow / 2)},
                           {"ZKMBID", std::to_string(i)}};
  return in;
}

// count FlowIDs of the store's blocks, spread over them: the i-th from block
// (i * 7919 + 13) mod blocks, at a row spread the same way within it.
std::vector<std::string> flowIdsOf(const std::string& path, int count) {
  std::vector<std::string> blocks;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    if (entry.path().extension() == ".block") blocks.push_back(entry.path());
  std::sort(blocks.begin(), blocks.end());
  std::vector<std::string> ids;
  for (int i = 0; i < count * 4 && static_cast<int>(ids.size()) < count && !blocks.empty(); ++i) {
    const std::string& block = blocks[static_cast<size_t>(i * 7919 + 13) % blocks.size()];
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(block.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      const std::string sql = "SELECT CAST(flow_id AS TEXT) FROM transactions WHERE tx >= "
                              "(SELECT max(tx) FROM transactions) * " + std::to_string((i * 7919 % 1000) / 1000.0) +
                              " ORDER BY tx LIMIT 1";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }
  return ids;
}

std::string urlEncoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void fill(const std::string& path, int events) {
  std::unique_ptr<Store> store = openSqliteStore(path);
  auto t = Clock::now();
  std::vector<IncomingEvent> batch;
  for (int i = 0; i < events; ++i) {
    batch.push_back(sampleEvent(i));
    if (batch.size() == 8192 || i + 1 == events) {
      store->insertBatch(batch);
      batch.clear();
    }
  }
  std::printf("viewer_bench: stored %d events (%d transactions) in %.1f s\n", events, events / kEventsPerFlow,
              msSince(t) / 1000);
  // The seals of the blocks rolled over run beside; a close would cut them short.
  t = Clock::now();
  for (;;) {
    std::ifstream in(path + "/catalogue");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    if (text.find(" sealing ") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("viewer_bench: every rolled block sealed %.1f s later\n", msSince(t) / 1000);
}

#ifdef HAVE_BLOCK_SUMMARY
// What a seal spends on the summary: block 1's summary made from its rows, per event.
void summaryCost(const std::string& path) {
  std::unique_ptr<SqliteBlock> block = openSqliteBlock(path + "/000001.block", StoreAccess::ReadOnly);
  const double events = static_cast<double>(Statement(block->handle(), "SELECT count(*) FROM events").stepForInteger());
  auto t = Clock::now();
  BlockSummary s = summarizeBlock(block->handle(), {});
  const double ms = msSince(t);
  std::printf("viewer_bench: block 1's summary from its rows: %.0f ms for %.0f events (%.2f us per event), %zu edges\n",
              ms, events, ms * 1000 / events, s.edges.size());
}
#endif

#ifdef HAVE_LATE_ROWS
// What a seal spends on the rows its block takes: the newest sealed block's edges that
// no earlier edge continues, looked up in every block before it.
void takenCost(const std::string& path) {
  std::vector<std::unique_ptr<SqliteBlock>> blocks;
  std::vector<EarlierBlock> earlier;
  EdgeIds edges;
  std::optional<BlockSummary> newest;
  uint64_t newestNumber = 0;
  for (const BlockEntry& b : readCatalogue(path).blocks) {
    if (b.state != BlockState::Sealed) break;
    if (newest) {
      for (const TransactionSummary& t : newest->edges) edges.insert(t.flowId);
      earlier.push_back({newestNumber, blocks.back().get(), true});
    }
    blocks.push_back(openSqliteBlock(path + "/" + blockFileName(b.number), StoreAccess::ReadOnly));
    newestNumber = b.number;
    newest = readBlockSummary(blocks.back()->handle());
    if (!newest) newest = summarizeBlock(blocks.back()->handle(), edges);
  }
  if (!newest || earlier.empty()) return;
  auto t = Clock::now();
  const std::set<std::string> fresh = freshEdges(*newest, edges);
  const TakenRows taken = blocksHolding(earlier, fresh);
  std::printf("viewer_bench: the newest sealed block's %zu new edges looked up in the %zu blocks before it: %.2f ms "
              "(%zu blocks hold one)\n",
              fresh.size(), earlier.size(), msSince(t), taken.size());
  // A block with many new edges (transactions open at its roll, or never ended): as
  // many FlowIDs that no block holds.
  std::set<std::string> absent;
  for (int i = 0; i < 10000; ++i) absent.insert("absent-" + std::to_string(i));
  t = Clock::now();
  const size_t found = blocksHolding(earlier, absent).size();
  const double ms = msSince(t);
  std::printf("viewer_bench: %zu FlowIDs that no block holds looked up in %zu blocks: %.1f ms (%.2f us a FlowID and "
              "block; %zu blocks hold one)\n",
              absent.size(), earlier.size(), ms, ms * 1000 / static_cast<double>(absent.size() * earlier.size()), found);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int events = argc > 1 ? std::atoi(argv[1]) : 10000000;
  const int maxRounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1000;
  trelmon::testing::TempRoot root;
  const std::string path = argc > 2 ? argv[2] : root.path() + "/events.db";
  if (!std::filesystem::exists(path)) fill(path, events);

#ifdef HAVE_BLOCK_SUMMARY
  summaryCost(path);
#endif
#ifdef HAVE_LATE_ROWS
  takenCost(path);
#endif
  Viewer viewer(openSqliteStore(path, StoreAccess::ReadOnly));
  ViewerOptions options;
  options.port = 0;
  std::string error;
  if (!viewer.start(options, error)) {
    std::fprintf(stderr, "viewer_bench: %s\n", error.c_str());
    return 1;
  }
  std::string url = viewer.url();
  int port = std::atoi(url.c_str() + url.rfind(':') + 1);
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(600, 0);
  auto httpMs = [&](const std::string& target, size_t minBody) {
    auto t = Clock::now();
    auto res = client.Get(target.c_str());
    double ms = msSince(t);
    if (!res || res->status != 200 || res->body.size() < minBody) {
      std::fprintf(stderr, "viewer_bench: %s failed (%d)\n", target.c_str(), res ? res->status : -1);
      std::exit(1);
    }
    return ms;
  };

  struct Page {
    const char* what;
    std::function<std::string(int round)> target;
    size_t minBody;
    int rounds;
    double targetMs;
  };
  const std::vector<std::string> flowIds = flowIdsOf(path, 64);
  if (flowIds.empty()) {
    std::fprintf(stderr, "viewer_bench: no transaction found in the blocks of %s\n", path.c_str());
    return 1;
  }
  // The flow of a store this bench made ("OrderFlow3"), or the first of the flows page.
  std::string key = "4f72646572466c6f7733";
  {
    auto res = client.Get("/api/flows");
    const auto flows = res && res->status == 200 ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
    bool found = false;
    if (flows.is_object() && flows["flows"].is_array())
      for (const auto& f : flows["flows"]) found = found || f.value("key", "") == key;
    if (!found && flows.is_object() && flows["flows"].is_array() && !flows["flows"].empty())
      key = flows["flows"][0].value("key", key);
  }
  auto flowIdOf = [&](int r, int salt) {
    return urlEncoded(flowIds[static_cast<size_t>(r * 7919 + salt) % flowIds.size()]);
  };
  const Page pages[] = {
      {"flows page", [](int) { return std::string("/api/flows"); }, 500, 5, 300},
      {"one flow over time", [&](int) { return "/api/flow?key=" + key; }, 500, 5, 300},
      {"one transaction by FlowID",
       [&](int r) { return "/api/transaction?flowId=" + flowIdOf(r, 13); }, 500, 21, 20},
      {"stitched transaction", [&](int r) { return "/api/path?flowId=" + flowIdOf(r, 17); },
       300, 21, 50},
      {"first list page", [](int) { return std::string("/api/transactions?limit=50"); }, 1000, 21, 50},
  };
  std::printf("viewer_bench: %s, FlowIDs from %zu of its transactions\n", path.c_str(), flowIds.size());
  for (const Page& p : pages) {
    const int rounds = std::min(p.rounds, maxRounds);
    const double cold = httpMs(p.target(rounds), p.minBody);
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) times.push_back(httpMs(p.target(r), p.minBody));
    const double m = median(times);
    std::printf("  %-26s first %9.1f ms, median of %2d %9.2f ms  [%s %.0f ms]\n", p.what, cold, rounds, m,
                m < p.targetMs ? "under" : "OVER", p.targetMs);
  }
  viewer.stop();
  return 0;
}
