// The viewer's page in headless chromium, against the brokersim run's store.
#include <gtest/gtest.h>

#include "browser.h"
#include "secure_viewer.h"
#include "viewer_run.h"

namespace trelmon::testing {
namespace {

// Fixture: each test gets the run from viewerRun and its own chromium, started in a profile
// directory named after the test, so tests do not share browser state.
class ViewerPage : public ::testing::Test {
 protected:
  // An ASSERT failing here ends SetUp early, leaving browser_ unstarted, which TearDown checks
  // before taking its screenshot.
  void SetUp() override {
    std::string failure;
    // viewerRun returns a reference and fills failure with the reason when it has no run; an empty
    // string means it succeeded.
    run_ = &viewerRun(failure);
    ASSERT_EQ(failure, "");
    // For example, root() + "/chromium-ListShowsTheRunsTransactionsNewestFirst" for the first test
    // below.
    profile_ = run_->root() + "/chromium-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(browser_.start(profile_), "");
  }
  void TearDown() override {
    // Nothing to capture when SetUp stopped before the browser started.
    if (!browser_.started()) return;
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // One PNG per test under test-artifacts, named after the test, taken after the test body
    // whether it passed or failed.
    EXPECT_TRUE(browser_.screenshot(build_dir() + "/test-artifacts/viewer-" + name + ".png"));
  }
  // Scans at most 200 transactions, in the order the API lists them, and returns the first whose
  // flowName matches. When none does, it records a non-fatal failure showing the first 500
  // characters of the list and returns an empty object.
  json firstNamed(const std::string& name) {
    json list = run_->get("/api/transactions?limit=200");
    for (const json& t : list["transactions"])
      if (t["flowName"] == name) return t;
    ADD_FAILURE() << "no transaction of " << name << " in " << list.dump().substr(0, 500);
    return json::object();
  }
  std::string pageOf(const json& t) {
    // The route is in the fragment, so the flowId is appended without escaping.
    return run_->url() + "#/t/" + t["flowId"].get<std::string>();  // hex digits and dashes
  }
  // JSON-encodes s, which also makes it a JavaScript string literal for the evaluated expressions:
  // a"b becomes "a\"b" with its quotes. This lets markup, UTF-8 and long names be embedded in the
  // expressions safely.
  static std::string quoted(const std::string& s) { return json(s).dump(); }

  // Null until SetUp stores the run's address.
  ViewerRun* run_ = nullptr;
  Browser browser_;
  std::string profile_;
};

// Takes the API's first 25 rows as the newest-first reference and requires the table to list the
// same flowIds in the same order.
TEST_F(ViewerPage, ListShowsTheRunsTransactionsNewestFirst) {
  json page = run_->get("/api/transactions?limit=25")["transactions"];
  // The run must hold at least 25 transactions for the comparison to cover a full page.
  ASSERT_EQ(page.size(), 25u);
  browser_.navigate(run_->url());
  // Asserted so that the eval below reads a table that has finished filling.
  ASSERT_TRUE(browser_.waitFor("document.querySelectorAll('#transactions tbody tr').length === 25"));
  json shown = browser_.eval("[...document.querySelectorAll('#transactions tbody tr')].map(r => r.dataset.flowId)");
  ASSERT_TRUE(shown.is_array());
  // The index is streamed into the message so a mismatch names its row.
  for (size_t i = 0; i < page.size(); ++i) EXPECT_EQ(shown[i], page[i]["flowId"]) << i;
  // A search narrows the list without leaving the page.
  browser_.eval("document.querySelector('#search [name=flowName]').value = 'Fulfil';"
                "document.querySelector('#search button[type=submit]').click()");
  // Array(n).fill('Fulfilment').join() is n copies joined by commas, so the second cells must
  // number exactly kThreads*kMessages and each must read Fulfilment. With n = 2 the expected text
  // is "Fulfilment,Fulfilment".
  EXPECT_TRUE(browser_.waitFor(
      "[...document.querySelectorAll('#transactions tbody tr td:nth-child(2)')].map(c => c.textContent)"
      ".join() === Array(" + std::to_string(ViewerRun::kThreads * ViewerRun::kMessages) + ").fill('Fulfilment').join()"));
}

TEST_F(ViewerPage, WaterfallShowsTheEventsInOrderAndDetailsOnSelection) {
  json order = firstNamed("OrderIntake");
  // params_to_query_str percent-encodes the flowId as the query's flowId parameter.
  json events = run_->get("/api/transaction?" + httplib::detail::params_to_query_str({{"flowId", order["flowId"]}}))["events"];
  // At least three events, so the ordering check compares at least two neighbouring pairs.
  ASSERT_GE(events.size(), 3u);
  browser_.navigate(pageOf(order));
  // One waterfall row per event the API returns.
  ASSERT_TRUE(browser_.waitFor("document.querySelectorAll('#waterfall .wf-row').length === " +
                               std::to_string(events.size())));
  // Number() turns the data-type attribute into a number so it compares equal to the JSON number
  // from the API.
  json types = browser_.eval("[...document.querySelectorAll('#waterfall .wf-row')].map(r => Number(r.dataset.type))");
  json lefts = browser_.eval("[...document.querySelectorAll('#waterfall .wf-bar')].map(b => b.getBoundingClientRect().left)");
  ASSERT_TRUE(types.is_array() && lefts.is_array());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(types[i], events[i]["type"]) << i;
    if (i > 0) {
      // Bars may not move left from one event to the next; the 0.5 px allowance absorbs sub-pixel
      // layout. For example, 100.3 followed by 99.9 passes, since 99.9 + 0.5 = 100.4.
      EXPECT_LE(lefts[i - 1].get<double>(), lefts[i].get<double>() + 0.5) << i;
    }
  }
  // Selecting the first event shows its identifiers and lists.
  browser_.eval("document.querySelector('#waterfall .wf-row').click()");
  // The detail panel counts as shown once its hidden flag is cleared.
  ASSERT_TRUE(browser_.waitFor("!document.getElementById('event-detail').hidden"));
  std::string detail = browser_.eval("document.getElementById('event-detail').textContent");
  // The first event's messageId must appear somewhere in the panel's text.
  EXPECT_NE(detail.find(events[0]["messageId"].get<std::string>()), std::string::npos) << detail;
  EXPECT_NE(detail.find("QueueName"), std::string::npos) << detail;
  EXPECT_NE(detail.find("TransactionName"), std::string::npos) << detail;
}

TEST_F(ViewerPage, FollowingALinkReachesTheOtherFlow) {
  json quote = firstNamed("QuoteService");
  browser_.navigate(pageOf(quote));
  ASSERT_TRUE(browser_.waitFor("[...document.querySelectorAll('#path a.path-link')]"
                               ".some(a => a.textContent === 'PricingService')"));
  // The href is read before the click so the hash reached afterwards can be compared with it.
  std::string target = browser_.eval("[...document.querySelectorAll('#path a.path-link')]"
                                     ".find(a => a.textContent === 'PricingService').getAttribute('href')");
  browser_.eval("[...document.querySelectorAll('#path a.path-link')]"
                ".find(a => a.textContent === 'PricingService').click()");
  // All three conditions together mean the address changed, the title switched, and the new flow's
  // waterfall has loaded.
  ASSERT_TRUE(browser_.waitFor("location.hash === " + quoted(target) +
                               " && document.getElementById('t-title').textContent === 'PricingService'"
                               " && document.querySelectorAll('#waterfall .wf-row').length > 0"));
  // The pricing flow's own path leads back to the quote.
  EXPECT_TRUE(browser_.waitFor("[...document.querySelectorAll('#path a.path-link')]"
                               ".some(a => a.textContent === 'QuoteService')"));
}

TEST_F(ViewerPage, StoredMarkupIsShownAsText) {
  json hostile = firstNamed(kHostileFlow);
  browser_.navigate(pageOf(hostile));
  // Exact equality of textContent with the stored name shows it was inserted as text.
  ASSERT_TRUE(browser_.waitFor("document.getElementById('t-title').textContent === " + quoted(kHostileFlow)));
  browser_.eval("document.querySelector('#waterfall .wf-row').click()");
  ASSERT_TRUE(browser_.waitFor("document.getElementById('event-detail').textContent.includes(" +
                               quoted(kHostileMsgId) + ")"));
  // window.__pwned stays undefined when nothing in the stored data ran as script.
  EXPECT_EQ(browser_.eval("typeof window.__pwned"), "undefined");
  // No script, img or b element may exist inside main.
  EXPECT_EQ(browser_.eval("document.querySelectorAll('main script, main img, main b').length"), 0);
  // In the list too.
  browser_.navigate(run_->url() + "#/");
  ASSERT_TRUE(browser_.waitFor("[...document.querySelectorAll('#transactions tbody a')].some(a => a.textContent === " +
                               quoted(kHostileFlow) + ")"));
  EXPECT_EQ(browser_.eval("typeof window.__pwned"), "undefined");
  EXPECT_EQ(browser_.eval("document.querySelectorAll('main script, main img, main b').length"), 0);
}

TEST_F(ViewerPage, NewTransactionsAppearWithoutAReload) {
  browser_.navigate(run_->url());
  ASSERT_TRUE(browser_.waitFor("document.querySelectorAll('#transactions tbody tr').length > 0"));
  // A marker on the current window. A reload would create a new window without it, so reading true
  // back shows the row arrived without leaving the document.
  browser_.eval("window.__sameDocument = true");
  const std::string flowId = "11ve0000-0000-4000-8000-000000000003";
  tt::SessionId session{};
  // A session id of one repeated byte, sent in the hello before the event.
  session.fill(0x77);
  RawSender s(run_->eventPort());
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.hello(session));
  uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  // Stamped a minute in the future so it sorts at the top of the newest-first list.
  ASSERT_TRUE(s.event(flowEvent(flowId, "LiveArrival", 0, now + 60), 1));
  // The row is located by its data-flow-id attribute.
  ASSERT_TRUE(browser_.waitFor("document.querySelector('#transactions tbody tr[data-flow-id=\"" + flowId + "\"]')"));
  EXPECT_EQ(browser_.eval("window.__sameDocument"), true);
}

TEST_F(ViewerPage, NonAsciiAndLongNamesAreShownWithinTheWindowAndFound) {
  // The long name is 4 + 4996 = 5000 characters.
  const std::string utf8 = "Bestellprüfung-注文", longName = "Lang" + std::string(4996, 'x');
  const std::string utf8Id = "07f80000-0000-4000-8000-000000000001", longId = "10a60000-0000-4000-8000-000000000002";
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr)) + 120;  // the newest in the list
  // Each name gets two events in the same second, of types 5 and 4.
  ASSERT_TRUE(sendRaw(run_->eventPort(), 0x52,
                      {flowEvent(utf8Id, utf8, 5, now), flowEvent(utf8Id, utf8, 4, now),
                       flowEvent(longId, longName, 5, now), flowEvent(longId, longName, 4, now)}));
  // True when nothing widens the page past the viewport, so long names must wrap or be cut.
  const std::string withinWindow = "document.documentElement.scrollWidth <= window.innerWidth";
  const std::string names = "[...document.querySelectorAll('#transactions tbody a.name')]";
  browser_.navigate(run_->url());
  ASSERT_TRUE(browser_.waitFor(names + ".some(a => a.textContent === " + quoted(utf8) + ")"));
  // The long name is matched through the link's title rather than its text.
  ASSERT_TRUE(browser_.waitFor(names + ".some(a => a.title === " + quoted(longName) + ")"));
  EXPECT_EQ(browser_.eval(withinWindow), true);
  // Typing the name as shown finds it.
  browser_.eval("document.querySelector('#search [name=flowName]').value = " + quoted(utf8) + ";"
                "document.querySelector('#search button[type=submit]').click()");
  // At least one row remains, and every remaining row shows the UTF-8 name exactly as typed.
  EXPECT_TRUE(browser_.waitFor(names + ".length > 0 && " + names + ".every(a => a.textContent === " + quoted(utf8) +
                               ")"));
  // The transaction's own page wraps the whole name.
  browser_.navigate(run_->url() + "#/t/" + longId);
  ASSERT_TRUE(browser_.waitFor("document.getElementById('t-title').textContent === " + quoted(longName)));
  EXPECT_EQ(browser_.eval(withinWindow), true);
  browser_.navigate(run_->url() + "#/flows");
  const std::string longLink =
      "[...document.querySelectorAll('#flows tbody a.name')].find(a => a.title === " + quoted(longName) + ")";
  ASSERT_TRUE(browser_.waitFor(longLink));
  EXPECT_EQ(browser_.eval(withinWindow), true);
  // Its own flow page, although the name is too long to travel in an address.
  browser_.eval(longLink + ".click()");
  // Exactly one row in the slowest table, since the long name has a single transaction.
  EXPECT_TRUE(browser_.waitFor("document.getElementById('f-title').textContent === " + quoted(longName) +
                               " && document.querySelectorAll('#slowest tbody tr').length === 1"));
  EXPECT_EQ(browser_.eval(withinWindow), true);
}

TEST_F(ViewerPage, FlowsPageShowsPercentilesAndDrawsTheChart) {
  json flow, flows = run_->get("/api/flows");
  for (const json& f : flows["flows"])
    if (f["name"] == "OrderIntake") flow = f;
  ASSERT_TRUE(flow.is_object()) << flows.dump().substr(0, 2000);
  browser_.navigate(run_->url() + "#/flows");
  const std::string row = "document.querySelector('#flows tr[data-key=\"" + flow["key"].get<std::string>() + "\"]')";
  ASSERT_TRUE(browser_.waitFor(row));
  for (const char* p : {"p50", "p95", "p99"}) {
    std::string shown = browser_.eval(row + ".querySelector('." + p + "').textContent");
    // Each percentile cell must equal what the page's own duration() makes of the API's value, for
    // example the .p95 cell against duration(p95Ms).
    EXPECT_EQ(shown, browser_.eval("duration(" + json(flow[std::string(p) + "Ms"]).dump() + ")")) << p;
  }
  browser_.eval(row + ".click()");
  // Every bucket with transactions gets a bar and a point on both duration lines.
  ASSERT_TRUE(browser_.waitFor("document.querySelectorAll('#f-chart svg .throughput rect').length > 0"));
  json one = run_->get("/api/flow?key=" + flow["key"].get<std::string>());
  // A line runs along consecutive filled buckets only: a bucket without transactions
  // is a gap, not a line drawn across it.
  size_t filled = 0;
  // Lengths of the runs of consecutive buckets with transactions. Counts 3,0,2,5,0 give runs [1,2]
  // and filled 3.
  json runs = json::array();
  bool previous = false;
  for (const json& b : one["series"]["buckets"]) {
    const bool now = b["count"].get<int>() > 0;
    if (now && !previous) runs.push_back(0);
    if (now) runs.back() = runs.back().get<int>() + 1;
    filled += now ? 1 : 0;
    previous = now;
  }
  // One throughput bar per filled bucket.
  EXPECT_EQ(browser_.eval("document.querySelectorAll('#f-chart svg .throughput rect').length"), filled);
  // Splitting points on spaces counts one entry per point, so each polyline must have as many
  // points as its run of filled buckets.
  for (const char* line : {"longest", "mean"})
    EXPECT_EQ(browser_.eval(std::string("[...document.querySelectorAll('#f-chart svg polyline.") + line +
                            "')].map(p => p.getAttribute('points').split(' ').length)"),
              runs)
        << line;
  // Five minutes without traffic between two busy buckets: two bars, and each line
  // stops at the gap rather than crossing it.
  const std::string gapped =
      "flowChart({fromMs: 0, bucketMs: 60000, buckets: [{count: 6, meanMs: 1, maxMs: 2}, "
      "{count: 0, meanMs: 0, maxMs: 0}, {count: 0, meanMs: 0, maxMs: 0}, {count: 0, meanMs: 0, maxMs: 0}, "
      "{count: 0, meanMs: 0, maxMs: 0}, {count: 0, meanMs: 0, maxMs: 0}, {count: 3, meanMs: 4, maxMs: 5}, "
      "{count: 1, meanMs: 4, maxMs: 5}]})";
  // Counts 6,0,0,0,0,0,3,1 give mean segments of 1 and 2 points, and 3 bars.
  EXPECT_EQ(browser_.eval("[...(" + gapped + ").querySelectorAll('polyline.mean')]"
                          ".map(p => p.getAttribute('points').split(' ').length)"),
            json::array({1, 2}));
  EXPECT_EQ(browser_.eval("(" + gapped + ").querySelectorAll('.throughput rect').length"), 3);
  // The first bar holds 6 transactions over 60000 ms, which is 6/60 = 0.10 per second.
  EXPECT_EQ(browser_.eval("(" + gapped + ").querySelector('.throughput rect title').textContent.split(': ')[1]"),
            "per second 0.10");
  // Hovering a bar names its bucket and its rate; the buckets are at least a second.
  EXPECT_GE(one["series"]["bucketMs"].get<double>(), 1000.0);
  EXPECT_NE(browser_.eval("document.querySelector('#f-chart svg .throughput rect title').textContent")
                .get<std::string>()
                .find("per second"),
            std::string::npos);
  // The slowest transaction opens in the transaction view.
  ASSERT_TRUE(browser_.waitFor("document.querySelectorAll('#slowest tbody tr').length === " +
                               std::to_string(ViewerRun::kThreads * ViewerRun::kMessages)));
  EXPECT_TRUE(browser_.screenshot(build_dir() + "/test-artifacts/viewer-flow-OrderIntake.png"));
  std::string slowest = one["slowest"][0]["flowId"];
  // The page's first slowest row must be the API's first slowest transaction.
  EXPECT_EQ(browser_.eval("document.querySelector('#slowest tbody tr').dataset.flowId"), slowest);
  browser_.eval("document.querySelector('#slowest tbody a').click()");
  EXPECT_TRUE(browser_.waitFor("location.hash === " + quoted("#/t/" + slowest) +
                               " && document.getElementById('t-title').textContent === 'OrderIntake'"));
}

// Served over TLS with a login: the page asks for the password, says when it is wrong,
// and shows the transaction it was opened on once the right one is given.
TEST(ViewerPageBehindLogin, LogsInAndShowsATransaction) {
  SecureViewer viewer;
  ASSERT_EQ(viewer.start(), "");
  Browser browser;
  ASSERT_EQ(browser.start(viewer.dir() + "/chromium"), "");
  // The test viewer's certificate would otherwise stop the navigation.
  ASSERT_TRUE(browser.acceptAnyCertificate());
  browser.navigate("https://127.0.0.1:" + std::to_string(viewer.httpPort()) + "/#/t/" + SecureViewer::kFlowId);
  ASSERT_TRUE(browser.waitFor("!document.getElementById('login-view').hidden"));
  // Before logging in, the transaction view stays hidden while the login view shows.
  EXPECT_TRUE(browser.eval("document.getElementById('transaction-view').hidden") == true);
  // The braces make a block, so const f belongs to this one evaluation and the second call does
  // not declare f again. JSON-encoding turns the user name and password into string literals.
  auto submit = [&](const std::string& password) {
    browser.eval("{ const f = document.getElementById('login'); f.elements.user.value = " +
                 json(SecureViewer::kUser).dump() + "; f.elements.password.value = " + json(password).dump() +
                 "; f.querySelector('button[type=submit]').click() }");
  };
  submit("not the password");
  EXPECT_TRUE(browser.waitFor("!document.getElementById('login-error').hidden && "
                              "document.getElementById('login-error').textContent.includes('wrong user or password')"));
  submit(SecureViewer::kPassword);
  // After the right password, the page shows the transaction it was opened on, with its two
  // waterfall rows.
  EXPECT_TRUE(browser.waitFor("document.getElementById('t-title').textContent === " +
                              json(SecureViewer::kFlowName).dump() +
                              " && document.querySelectorAll('#waterfall .wf-row').length === 2"));
  EXPECT_TRUE(browser.eval("document.getElementById('login-view').hidden") == true);
  EXPECT_TRUE(browser.screenshot(build_dir() + "/test-artifacts/viewer-behind-login.png"));
}

}  // namespace
}  // namespace trelmon::testing
