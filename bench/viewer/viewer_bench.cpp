// The viewer's first list page, a search by FlowID, the flows page (every flow name's
// figures) and one flow over time, each answered over HTTP from a store holding one
// million events, against the bare SQL query that reads the same rows from the same
// file: median milliseconds and their ratio.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <httplib.h>
#include <string>
#include <vector>

#include "temp_root.h"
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
                           {"QueueName", "ORDERS.OUT"}, {"MessageID", "MSG-" + std::to_string(flow)},
                           {"ZKMBID", std::to_string(i)}};
  return in;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The bare query: prepared once, stepped to the end, as the store would read it.
double bareMs(sqlite3* db, const char* sql, const std::string& blob, int rows) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "viewer_bench: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  if (!blob.empty()) sqlite3_bind_blob(s, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  auto t = Clock::now();
  int n = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    (void)sqlite3_column_blob(s, 0);
    ++n;
  }
  double ms = msSince(t);
  sqlite3_finalize(s);
  if (n != rows) {
    std::fprintf(stderr, "viewer_bench: the bare query read %d rows, expected %d\n", n, rows);
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int events = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int flows = events / kEventsPerFlow;
  trelmon::testing::TempRoot root;
  std::string path = root.path() + "/events.db";
  {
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
    std::printf("viewer_bench: stored %d events (%d transactions) in %.1f s\n", events, flows, msSince(t) / 1000);
  }

  Viewer viewer(openSqliteStore(path));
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
  client.set_read_timeout(60, 0);
  auto httpMs = [&](const std::string& target, size_t minBody) {
    auto t = Clock::now();
    auto res = client.Get(target.c_str());
    double ms = msSince(t);
    if (!res || res->status != 200 || res->body.size() < minBody) {
      std::fprintf(stderr, "viewer_bench: %s failed\n", target.c_str());
      std::exit(1);
    }
    return ms;
  };

  sqlite3* db = nullptr;
  sqlite3_open_v2((path + "/000001.block").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);  // its one block
  const char* firstPage =
      "SELECT flow_id, flow_name, execution_group, server, component, queue_manager, first_seconds, first_fraction, "
      "last_seconds, last_fraction, event_count, ended FROM transactions "
      "ORDER BY first_seconds DESC, first_fraction DESC, flow_id DESC LIMIT 51";
  const char* byFlow =
      "SELECT flow_id, flow_name, execution_group, server, component, queue_manager, first_seconds, first_fraction, "
      "last_seconds, last_fraction, event_count, ended FROM transactions WHERE flow_id = ?1";

  const int rounds = 101;
  std::vector<double> listHttp, listBare, searchHttp, searchBare;
  httpMs("/api/transactions?limit=50", 100);  // warm both connections' caches alike
  bareMs(db, firstPage, "", 51);
  for (int r = 0; r < rounds; ++r) {
    listHttp.push_back(httpMs("/api/transactions?limit=50", 1000));
    listBare.push_back(bareMs(db, firstPage, "", 51));
    std::string id = flowIdOfIndex((r * 7919) % flows);
    searchHttp.push_back(httpMs("/api/transactions?flowId=" + id, 100));
    searchBare.push_back(bareMs(db, byFlow, id, 1));
  }

  // The flows page reads every transaction's times once; one flow's page reads its
  // flow's twice (its range, then its buckets). The bare query reads them once.
  const char* allTimes = "SELECT flow_name, first_seconds, first_fraction, last_seconds, last_fraction FROM transactions";
  const char* oneFlowTimes =
      "SELECT flow_name, first_seconds, first_fraction, last_seconds, last_fraction FROM transactions "
      "WHERE flow_name = ?1";
  const std::string flowName = "OrderFlow3";
  std::string key;
  for (unsigned char c : flowName) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c);
    key += hex;
  }
  const int flowRows = flows / 7 + (flows % 7 > 3 ? 1 : 0);
  const int flowRounds = 11;
  std::vector<double> flowsHttp, flowsBare, flowHttp, flowBare;
  httpMs("/api/flows", 100);
  bareMs(db, allTimes, "", flows);
  for (int r = 0; r < flowRounds; ++r) {
    flowsHttp.push_back(httpMs("/api/flows", 1000));
    flowsBare.push_back(bareMs(db, allTimes, "", flows));
    flowHttp.push_back(httpMs("/api/flow?key=" + key, 1000));
    flowBare.push_back(bareMs(db, oneFlowTimes, flowName, flowRows));
  }
  sqlite3_close(db);
  viewer.stop();

  double lh = median(listHttp), lb = median(listBare), sh = median(searchHttp), sb = median(searchBare);
  std::printf("viewer_bench: %d events, median of %d rounds\n", events, rounds);
  std::printf("  first page (50 of %d, newest first): HTTP %.3f ms, bare SQL %.3f ms, ratio %.1f  [%s 100 ms]\n",
              flows, lh, lb, lh / lb, lh < 100 ? "under" : "OVER");
  std::printf("  search by FlowID:                     HTTP %.3f ms, bare SQL %.3f ms, ratio %.1f  [%s 100 ms]\n", sh,
              sb, sh / sb, sh < 100 ? "under" : "OVER");
  double fh = median(flowsHttp), fb = median(flowsBare), oh = median(flowHttp), ob = median(flowBare);
  std::printf("  flows page (7 names, median of %d):     HTTP %.3f ms, bare SQL %.3f ms, ratio %.1f  [%s 1000 ms]\n",
              flowRounds, fh, fb, fh / fb, fh < 1000 ? "under" : "OVER");
  std::printf("  one flow over time (%d transactions): HTTP %.3f ms, bare SQL %.3f ms, ratio %.1f  [%s 1000 ms]\n",
              flowRows, oh, ob, oh / ob, oh < 1000 ? "under" : "OVER");
  return 0;
}
