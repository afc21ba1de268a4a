// /metrics scraped by a real Prometheus server started by the test: the counters it
// stores agree with the store, promtool accepts the exposition, and a viewer that asks
// for a login over TLS is scraped with its scrape token.
#include <gtest/gtest.h>

#include <fstream>

#include "child_process.h"
#include "free_port.h"
#include "secure_viewer.h"
#include "test_io.h"
#include "ttstore/store.h"
#include "viewer_run.h"
#include "waiting.h"

namespace trelmon::testing {
namespace {

constexpr int kEvents = 40;      // stored, in 8 transactions of 5 events
constexpr int kResent = 10;      // sent again on a second connection: duplicates
const char* const kFlowPrefix = "3e700000-0000-4000-8000-00000000000";

uint64_t storedEvents(const std::string& db) {
  uint64_t n = 0;
  for (const tt::TransactionSummary& s : tt::openSqliteStore(db)->listTransactions(tt::QueryFilter{}))
    n += s.eventCount;
  return n;
}

// The value of a Prometheus instant query with one series, or "" (none yet).
std::string queryValue(int port, const std::string& query) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  auto res = client.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
  if (!res || res->status != 200) return "";
  json doc = json::parse(res->body, nullptr, false);
  if (doc.is_discarded() || doc["data"]["result"].size() != 1) return "";
  return doc["data"]["result"][0]["value"][1].get<std::string>();
}

// A Prometheus server on loopback scraping every second with the scrape_configs given.
bool startPrometheus(ChildProcess& prometheus, const std::string& dir, int port, const std::string& scrapeConfigs) {
  const std::string config = dir + "/prometheus.yml";
  std::ofstream(config) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n" << scrapeConfigs;
  return prometheus.start({"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + dir + "/tsdb",
                           "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                          dir + "/prometheus.log");
}

class Metrics : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      int status = 0;
      ::waitpid(server_, &status, 0);
    }
  }
  TempRoot root_;
  pid_t server_ = -1;
};

TEST_F(Metrics, PrometheusScrapesWhatTheStoreHolds) {
  const std::string db = root_.path() + "/events.db";
  std::string text = startTtserver({"--listen", "tcp:127.0.0.1:0", "--db", db, "--http", "127.0.0.1:0"}, server_,
                                   {"viewer on", "listening on"});
  const int httpPort = portAfter(text, "viewer on http://127.0.0.1:");
  const int eventPort = portAfter(text, "listening on tcp:127.0.0.1:");
  ASSERT_TRUE(httpPort > 0 && eventPort > 0) << text;

  // Events of one session, then some of them again on a second connection (kept open:
  // one open session), and a connection that sends garbage (one bad frame).
  tt::SessionId session{};
  session.fill(0x3E);
  {
    RawSender first(eventPort);
    ASSERT_TRUE(first.connected() && first.hello(session));
    for (int i = 0; i < kEvents; ++i)
      ASSERT_TRUE(first.event(flowEvent(kFlowPrefix + std::to_string(i / 5), "Metered", i % 5 == 4 ? 4 : 5,
                                        1700000000u + static_cast<uint32_t>(i)),
                              static_cast<uint64_t>(i) + 1));
  }
  ASSERT_TRUE(eventually([&] { return storedEvents(db) == kEvents; })) << storedEvents(db);
  RawSender again(eventPort);
  ASSERT_TRUE(again.connected() && again.hello(session));
  for (int i = 0; i < kResent; ++i)
    ASSERT_TRUE(again.event(flowEvent(kFlowPrefix + std::to_string(i / 5), "Metered", 5, 1700000000u),
                            static_cast<uint64_t>(i) + 1));
  {
    RawSender garbage(eventPort);
    ASSERT_TRUE(garbage.connected() && garbage.send(std::string(16, '\xff')));
  }

  // Prometheus on loopback, scraping every second.
  const int promPort = freeLoopbackPort();
  ChildProcess prometheus;
  ASSERT_TRUE(startPrometheus(prometheus, root_.path(), promPort,
                              "  - job_name: ttserver\n    static_configs:\n      - targets: ['127.0.0.1:" +
                                  std::to_string(httpPort) + "']\n"));
  const uint64_t stored = storedEvents(db);
  ASSERT_EQ(stored, static_cast<uint64_t>(kEvents));
  struct Expected {
    const char* query;
    std::string value;
  };
  const Expected expected[] = {
      {"up{job=\"ttserver\"}", "1"},
      {"trelmon_ttserver_events_stored_total", std::to_string(stored)},
      {"trelmon_ttserver_events_received_total", std::to_string(kEvents + kResent)},
      {"trelmon_ttserver_duplicate_events_total", std::to_string(kResent)},
      {"trelmon_ttserver_bad_frames_total", "1"},
      {"trelmon_ttserver_open_sessions", "1"},
      {"trelmon_ttserver_pruned_events_total", "0"},
      {"trelmon_ttserver_batch_commit_seconds_count > 0", "__nonzero__"},
      {"trelmon_ttserver_store_size_bytes > 4096", "__nonzero__"},
      {"trelmon_ttserver_last_commit_timestamp_seconds > time() - 3600", "__nonzero__"},
      {"trelmon_ttserver_store_blocks{state=\"head\"}", "1"},
      {"trelmon_ttserver_store_blocks{state=\"sealed\"}", "0"},
      {"trelmon_ttserver_store_block_events{state=\"head\"}", std::to_string(stored)},
      {"trelmon_ttserver_store_block_bytes{state=\"head\"} > 4096", "__nonzero__"},
      {"trelmon_ttserver_newest_event_timestamp_seconds", std::to_string(1700000000 + kEvents - 1)},
      {"process_resident_memory_bytes > 1000000", "__nonzero__"},
      {"process_open_fds > 3", "__nonzero__"},
      {"process_cpu_seconds_total > 0", "__nonzero__"},
      {"abs(process_start_time_seconds - time()) < 3600", "__nonzero__"},
      {"count(trelmon_build_info == 1)", "1"},
  };
  std::string last;
  bool all = eventually(
      [&] {
        for (const Expected& e : expected) {
          std::string v = queryValue(promPort, e.query);
          bool ok = e.value == "__nonzero__" ? !v.empty() && v != "0" : v == e.value;
          if (!ok) {
            last = std::string(e.query) + " = '" + v + "', expected " + e.value;
            return false;
          }
        }
        return true;
      },
      std::chrono::seconds(90), std::chrono::milliseconds(250));
  EXPECT_TRUE(all) << last << "\n" << read_whole_file(root_.path() + "/prometheus.log");

  // promtool's own checks of the exposition format pass.
  httplib::Client viewer("127.0.0.1", httpPort);
  auto scrape = viewer.Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string file = root_.path() + "/scrape.txt";
  std::ofstream(file) << scrape->body;
  CommandResult check = run_command("promtool check metrics < " + file + " 2>&1");
  EXPECT_EQ(check.code, 0) << check.out << scrape->body;
}

// Behind TLS and a login, /metrics takes the scrape token: Prometheus scrapes it with
// the token as a bearer and as basic auth's password; a wrong token and no token are
// refused with a challenge, and a logged-in browser still reads it.
TEST_F(Metrics, PrometheusScrapesAViewerWithALoginWithTheScrapeToken) {
  SecureViewer viewer;
  const std::string token = root_.path() + "/scrape.token";
  const std::string wrong = root_.path() + "/wrong.token";
  std::ofstream(token) << "s3cr3t-scrape-token-0123456789\n";
  std::ofstream(wrong) << "not-the-scrape-token-0123456789\n";
  ::chmod(token.c_str(), 0600);
  ::chmod(wrong.c_str(), 0600);
  ASSERT_EQ(viewer.start({"--http-metrics-token", token}), "");

  auto plain = viewer.client()->Get("/metrics");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 401);
  EXPECT_NE(plain->get_header_value("WWW-Authenticate").find("Bearer realm="), std::string::npos);
  EXPECT_NE(plain->get_header_value("WWW-Authenticate").find("Basic realm="), std::string::npos);
  std::string cookie;
  ASSERT_EQ(viewer.login(SecureViewer::kUser, SecureViewer::kPassword, &cookie), 200);
  auto browser = viewer.client()->Get("/metrics", {{"Cookie", cookie}});
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->status, 200);
  // The token opens /metrics only, not the store.
  auto api = viewer.client()->Get("/api/transactions", {{"Authorization", "Bearer s3cr3t-scrape-token-0123456789"}});
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 401);

  const std::string target = "    scheme: https\n    tls_config:\n      ca_file: " + viewer.cert() +
                             "\n    static_configs:\n      - targets: ['127.0.0.1:" +
                             std::to_string(viewer.httpPort()) + "']\n";
  const int promPort = freeLoopbackPort();
  ChildProcess prometheus;
  ASSERT_TRUE(startPrometheus(
      prometheus, root_.path(), promPort,
      "  - job_name: bearer\n    authorization:\n      credentials_file: " + token + "\n" + target +
          "  - job_name: basic\n    basic_auth:\n      username: prometheus\n      password_file: " + token + "\n" +
          target + "  - job_name: wrong\n    authorization:\n      credentials_file: " + wrong + "\n" + target +
          "  - job_name: none\n" + target));
  const std::pair<const char*, const char*> expected[] = {
      {"up{job=\"bearer\"}", "1"},
      {"up{job=\"basic\"}", "1"},
      {"up{job=\"wrong\"}", "0"},
      {"up{job=\"none\"}", "0"},
      {"trelmon_ttserver_events_stored_total{job=\"bearer\"}", "2"},
  };
  std::string last;
  bool all = eventually(
      [&] {
        for (const auto& [query, value] : expected) {
          std::string v = queryValue(promPort, query);
          if (v != value) {
            last = std::string(query) + " = '" + v + "', expected " + value;
            return false;
          }
        }
        return true;
      },
      std::chrono::seconds(90), std::chrono::milliseconds(250));
  EXPECT_TRUE(all) << last << "\n" << read_whole_file(root_.path() + "/prometheus.log");
}

TEST(ScrapeTokenFile, OthersMayNotReadItAndItMustBeLongEnough) {
  SecureViewer files;
  ASSERT_EQ(files.makeFiles(), "");
  struct Case {
    const char* content;
    mode_t mode;
    const char* error;
  };
  const Case cases[] = {
      {"s3cr3t-scrape-token-0123456789\n", 0640, "can be read or written by others"},
      {"short\n", 0600, "16 to 4096 printable characters"},
      {"has a space in the middle 0123456789\n", 0600, "printable characters without spaces"},
      {"\n", 0600, "printable characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string token = files.dir() + "/token";
    std::ofstream(token, std::ios::trunc) << c.content;
    ::chmod(token.c_str(), c.mode);
    CommandResult r = run_command(build_dir() + "/bin/ttserver --no-listen --db " + files.dir() +
                                  "/none.db --http 127.0.0.1:0 --http-cert " + files.cert() + " --http-key " +
                                  files.key() + " --http-passwords " + files.passwords() +
                                  " --http-metrics-token " + token + " 2>&1");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace trelmon::testing
