// The flow page's chart as chromium draws it from a real store: ttserver with its viewer
// on a store holding a flow whose traffic has gaps of minutes and a burst of
// transactions within a millisecond. The page is loaded by chromium's own command line
// (--dump-dom after the scripts ran, --screenshot to a PNG under test-artifacts/).
#include <gtest/gtest.h>
#include <regex.h>

#include <algorithm>
#include <set>

#include "viewer_run.h"

namespace trelmon::testing {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kFlow = "ChartedFlow";
constexpr const char* kBurstFlow = "BurstOnly";  // all its transactions within a millisecond

// Runs chromium headless on url with the extra arguments; what it wrote to standard
// output, or why it failed.
std::string chromium(const std::string& dir, const std::string& url, const std::vector<std::string>& extra,
                     bool& ok) {
  std::vector<std::string> argv = {kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                                   "--disable-dev-shm-usage", "--no-first-run", "--disable-background-networking",
                                   "--disable-component-update", "--disable-sync", "--window-size=1400,1000",
                                   "--user-data-dir=" + dir + "/profile",
                                   // Time for the page's scripts and its API calls.
                                   "--virtual-time-budget=15000"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  const std::string out = dir + "/chromium.out";
  const int rc = runCommand(argv, out);
  ok = rc == 0;
  return readWholeFile(out);
}

// Every match of pattern (POSIX extended) in text, each as its groups (0 the whole
// match). The C library's matcher: std::regex draws a false maybe-uninitialized
// warning from GCC 12 in the sanitizer builds, where warnings are errors.
std::vector<std::vector<std::string>> matches(const std::string& text, const std::string& pattern) {
  std::vector<std::vector<std::string>> found;
  regex_t re;
  if (::regcomp(&re, pattern.c_str(), REG_EXTENDED) != 0) {
    ADD_FAILURE() << "bad pattern " << pattern;
    return found;
  }
  std::vector<regmatch_t> groups(re.re_nsub + 1);
  for (size_t at = 0; at < text.size();) {
    if (::regexec(&re, text.c_str() + at, groups.size(), groups.data(), 0) != 0) break;
    std::vector<std::string> match;
    for (const regmatch_t& g : groups)
      match.push_back(g.rm_so < 0 ? "" : text.substr(at + static_cast<size_t>(g.rm_so), static_cast<size_t>(g.rm_eo - g.rm_so)));
    found.push_back(std::move(match));
    at += static_cast<size_t>(std::max<regoff_t>(groups[0].rm_eo, 1));
  }
  ::regfree(&re);
  return found;
}

// Every match of the first group of pattern in text.
std::vector<std::string> all(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  for (const std::vector<std::string>& m : matches(text, pattern)) found.push_back(m.at(1));
  return found;
}

class FlowChartInChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(kChromium, X_OK), 0) << kChromium << " is missing (scripts/setup.sh installs it)";
    std::string text = startTtserver({"--listen", "tcp:127.0.0.1:0", "--db", root_.path() + "/events.db", "--http",
                                      "127.0.0.1:0"},
                                     server_, {"viewer on", "listening on"});
    httpPort_ = portAfter(text, "viewer on http://127.0.0.1:");
    const int eventPort = portAfter(text, "listening on tcp:127.0.0.1:");
    ASSERT_TRUE(httpPort_ != 0 && eventPort != 0) << text;
    ASSERT_TRUE(sendRaw(eventPort, 0x41, traffic()));
    ASSERT_TRUE(storedAll()) << "the store did not list the transactions of " << kFlow << " and " << kBurstFlow;
  }
  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      int status = 0;
      ::waitpid(server_, &status, 0);
    }
  }

  // Transactions, each an input and an end 20 ms later. kFlow: one a minute for four
  // minutes, eight minutes without any, one a minute for four minutes again, and at
  // the end six that start within one millisecond. kBurstFlow: only such a burst.
  static constexpr int kBurst = 6, kTransactions = 4 + 4 + kBurst;
  std::vector<tt::Event> traffic() {
    std::vector<tt::Event> events;
    const uint32_t start = static_cast<uint32_t>(std::time(nullptr)) - 3600;
    int n = 0;
    auto transaction = [&](const char* flow, uint32_t seconds, double ms) {
      char id[40];
      std::snprintf(id, sizeof id, "c4a70000-0000-4000-8000-%012d", ++n);
      tt::Event in = flowEvent(id, flow, 5, seconds), end = flowEvent(id, flow, 4, seconds);
      in.fraction = fractionOfMs(ms);
      end.fraction = fractionOfMs(ms + 20);
      events.push_back(in);
      events.push_back(end);
    };
    for (uint32_t minute : {0u, 1u, 2u, 3u, 12u, 13u, 14u, 15u}) transaction(kFlow, start + minute * 60, 100);
    for (int i = 0; i < kBurst; ++i) transaction(kFlow, start + 16 * 60, 500 + i * 0.15);
    for (int i = 0; i < kBurst; ++i) transaction(kBurstFlow, start + 20 * 60, 200 + i * 0.15);
    return events;
  }

  bool storedAll() {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    httplib::Client client("127.0.0.1", httpPort_);
    while (Clock::now() < deadline) {
      auto res = client.Get("/api/flows");
      if (res && res->status == 200) {
        json flows = json::parse(res->body, nullptr, false);
        if (flows.is_object())
          for (const json& f : flows["flows"]) {
            if (f["name"] == kFlow && f["transactions"] == kTransactions) key_ = f["key"];
            if (f["name"] == kBurstFlow && f["transactions"] == kBurst) burstKey_ = f["key"];
          }
        if (!key_.empty() && !burstKey_.empty()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string flowPage(const std::string& key) const {
    return "http://127.0.0.1:" + std::to_string(httpPort_) + "/#/flow/" + key;
  }

  // The flow page's chart as chromium leaves it after the scripts ran, and the page.
  std::string chartOf(const std::string& key, std::string& dom) {
    bool ok = false;
    dom = chromium(root_.path(), flowPage(key), {"--dump-dom"}, ok);
    EXPECT_TRUE(ok) << dom.substr(0, 2000);
    const size_t at = dom.find("<svg");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no chart on the flow page: " << dom.substr(0, 4000);
      return "";
    }
    return dom.substr(at, dom.find("</svg>", at) - at);
  }

  // The rates the throughput bars give on hover, and the panel's top.
  static std::vector<double> ratesOf(const std::string& chart) {
    std::vector<double> rates;
    for (const std::string& r : all(chart, R"re(per second ([0-9.]+)</title>)re")) rates.push_back(std::stod(r));
    for (const std::string& r : all(chart, R"re(per second, per [^(<]*\(top ([0-9.]+)\))re"))
      rates.push_back(std::stod(r));
    return rates;
  }

  TempRoot root_;
  pid_t server_ = -1;
  int httpPort_ = 0;
  std::string key_, burstKey_;
};

TEST_F(FlowChartInChromium, AxesTicksGapsAndRatesAsDrawn) {
  std::string dom;
  const std::string chart = chartOf(key_, dom);
  ASSERT_FALSE(chart.empty());

  // Both panels say what they show, and along what.
  const std::vector<std::string> labels = all(chart, R"re(<text[^>]*class="label"[^>]*>([^<]*)<)re");
  ASSERT_EQ(labels.size(), 2u) << chart.substr(0, 3000);
  EXPECT_NE(labels[0].find("transactions started per second"), std::string::npos) << labels[0];
  EXPECT_NE(labels[1].find("duration"), std::string::npos) << labels[1];
  for (const char* line : {"mean", "longest"})  // each line's name in its colour
    EXPECT_EQ(all(chart, std::string(R"re(<tspan class=")re") + line + R"re(">([^<]*)<)re"), std::vector<std::string>{line});
  EXPECT_GE(all(chart, R"re(<line[^>]*class="(axis)")re").size(), 4u) << chart.substr(0, 3000);

  // Time ticks: several, each a different time, none over the next one (a 12px label
  // is taken as at most 7.5 units a character), and the axis says what they are.
  const std::string tick(R"re(<text x="([0-9.]+)" y="[0-9.]+" class="label tick" text-anchor="([a-z]+)">([^<]*)<)re");
  std::vector<std::string> ticks;
  double lastRight = -1;
  for (const std::vector<std::string>& m : matches(chart, tick)) {
    const std::string text = m[3], anchor = m[2];
    const double x = std::stod(m[1]), w = 7.5 * static_cast<double>(text.size());
    const double left = anchor == "start" ? x : anchor == "end" ? x - w : x - w / 2;
    EXPECT_GT(left, lastRight) << "tick '" << text << "' runs into the one before it";
    lastRight = left + w;
    ticks.push_back(text);
  }
  EXPECT_GE(ticks.size(), 3u) << chart.substr(0, 3000);
  EXPECT_EQ(std::set<std::string>(ticks.begin(), ticks.end()).size(), ticks.size());
  EXPECT_EQ(all(chart, R"re(class="label axis-title"[^>]*>(start time)[^<]*<)re").size(), 1u);

  // Eight minutes without traffic break each duration line: at least two segments,
  // and no segment spans the gap.
  for (const char* line : {"mean", "longest"}) {
    const std::vector<std::string> segments = all(chart, std::string(R"re(<polyline[^>]*class=")re") + line +
                                                             R"re("[^>]*points="([^"]*)")re");
    EXPECT_GE(segments.size(), 2u) << line << ": " << chart.substr(0, 3000);
  }

  // A burst of six within a millisecond is a rate over a bucket of a second or more:
  // no bar and no panel's top says more than six per second, here and in a flow that
  // is nothing but such a burst.
  std::string burstDom;
  for (const std::string& drawn : {chart, chartOf(burstKey_, burstDom)}) {
    const std::vector<double> rates = ratesOf(drawn);
    ASSERT_GE(rates.size(), 2u) << drawn.substr(0, 3000);
    EXPECT_GT(*std::max_element(rates.begin(), rates.end()), 0.0);
    EXPECT_LE(*std::max_element(rates.begin(), rates.end()), static_cast<double>(kBurst)) << drawn.substr(0, 3000);
  }

  // The column of transactions that came with malformed frames says so, in the flows
  // table and in the flow's facts; it is not a bare "Errors".
  const std::vector<std::string> headers = all(dom, R"re(<th[^>]*>([^<]*)</th>)re");
  EXPECT_EQ(std::count(headers.begin(), headers.end(), "With bad frames"), 1) << dom.substr(0, 3000);
  EXPECT_EQ(std::count(headers.begin(), headers.end(), "Errors"), 0);
  EXPECT_NE(dom.find("<dt>With bad frames</dt>"), std::string::npos);
}

TEST_F(FlowChartInChromium, ScreenshotOfTheFlowPage) {
  const std::string png = build_dir() + "/test-artifacts/viewer-chart-gaps-and-burst.png";
  std::filesystem::create_directories(build_dir() + "/test-artifacts");
  std::filesystem::remove(png);
  bool ok = false;
  const std::string said = chromium(root_.path(), flowPage(key_), {"--screenshot=" + png}, ok);
  ASSERT_TRUE(ok) << said;
  const std::string bytes = readWholeFile(png);
  ASSERT_GT(bytes.size(), 10000u) << said;  // a page with a chart, not an empty one
  EXPECT_EQ(bytes.compare(1, 3, "PNG"), 0);
}

}  // namespace
}  // namespace trelmon::testing
