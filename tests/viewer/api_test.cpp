// The viewer's JSON API over HTTP, against a store filled by a brokersim run.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "viewer_run.h"

namespace trelmon::testing {
namespace {

class ViewerApi : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    run_ = &viewerRun(failure);
    ASSERT_EQ(failure, "");
  }
  json all() { return run_->get("/api/transactions?limit=200")["transactions"]; }
  json firstNamed(const std::string& name) {
    json list = all();
    for (const json& t : list)
      if (t["flowName"] == name) return t;
    ADD_FAILURE() << "no transaction of " << name;
    return json::object();
  }
  json eventsOf(const json& t) {
    return run_->get("/api/transaction?" + httplib::detail::params_to_query_str({{"flowId", t["flowId"]}}))["events"];
  }
  std::set<std::string> flowNames(const std::string& query) {
    std::set<std::string> names;
    json page = run_->get("/api/transactions?limit=200&" + query);
    for (const json& t : page["transactions"]) names.insert(t["flowName"].get<std::string>());
    return names;
  }
  // Transactions of the brokersim run that match (not those other tests send raw).
  size_t count(const std::string& query) {
    size_t n = 0;
    json page = run_->get("/api/transactions?limit=200" + (query.empty() ? "" : "&" + query));
    for (const json& t : page["transactions"]) n += fromRun(t);
    return n;
  }
  static bool fromRun(const json& t) { return t["server"] != "rawhost"; }
  // The flows page's entry for a name (an empty object when there is none).
  json flowNamed(const std::string& name, bool required = true) {
    json answer = run_->get("/api/flows");
    for (const json& f : answer["flows"])
      if (f["name"] == name) return f;
    if (required) ADD_FAILURE() << "no flow named " << name << " in " << answer.dump().substr(0, 2000);
    return json::object();
  }
  ViewerRun* run_ = nullptr;
};

TEST_F(ViewerApi, ListsEveryTransactionNewestFirstInPages) {
  json list = all();
  ASSERT_EQ(count(""), static_cast<size_t>(ViewerRun::kTransactions));
  for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1]["startMs"], list[i]["startMs"]);
  for (const json& t : list) {
    if (!fromRun(t)) continue;
    EXPECT_EQ(t["flowId"].get<std::string>().size(), 36u);
    EXPECT_EQ(t["server"].get<std::string>().empty(), false);
    EXPECT_EQ(t["executionGroup"], "main");
    EXPECT_GE(t["eventCount"].get<int>(), 2);
    EXPECT_GE(t["durationMs"].get<double>(), 0.0);
    EXPECT_EQ(t["errors"], 0);
  }
  // Pages of 10 cut the same order into pieces, and say when more follow.
  json p1 = run_->get("/api/transactions?limit=10");
  json p2 = run_->get("/api/transactions?limit=10&offset=10");
  json last = run_->get("/api/transactions?limit=10&offset=" + std::to_string(list.size() - 2));
  EXPECT_TRUE(p1["more"]);
  EXPECT_TRUE(p2["more"]);
  EXPECT_FALSE(last["more"]);
  EXPECT_EQ(last["transactions"].size(), 2u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(p1["transactions"][i]["flowId"], list[i]["flowId"]);
    EXPECT_EQ(p2["transactions"][i]["flowId"], list[10 + i]["flowId"]);
  }
}

TEST_F(ViewerApi, SearchesByEachKey) {
  json order = firstNamed("OrderIntake");
  json events = eventsOf(order);
  std::string messageId, zkmbid;
  for (const json& e : events) {
    if (messageId.empty() && e["messageId"] != "") messageId = e["messageId"];
    if (zkmbid.empty() && e["zkmbid"] != "") zkmbid = e["zkmbid"];
  }
  ASSERT_FALSE(messageId.empty());
  ASSERT_FALSE(zkmbid.empty());
  json quote = firstNamed("QuoteService");
  std::string sfid;
  json quoteEvents = eventsOf(quote);
  for (const json& e : quoteEvents)
    if (sfid.empty() && e["sfid"] != "") sfid = e["sfid"];
  ASSERT_FALSE(sfid.empty());
  auto q = [](const char* key, const std::string& value) {
    return httplib::detail::params_to_query_str({{key, value}});
  };

  // FlowID: exactly that one.
  json one = run_->get("/api/transactions?" + q("flowId", order["flowId"]))["transactions"];
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["flowId"], order["flowId"]);
  // The order's message id is carried by the intake and by the fulfilment that reads it.
  EXPECT_EQ(flowNames(q("messageId", messageId)), (std::set<std::string>{"OrderIntake", "Fulfilment"}));
  EXPECT_EQ(count(q("messageId", messageId)), 2u);
  EXPECT_EQ(flowNames(q("zkmbid", zkmbid)), (std::set<std::string>{"OrderIntake"}));
  // The SFID runs from the quote service to the pricing service it calls.
  EXPECT_EQ(flowNames(q("sfid", sfid)), (std::set<std::string>{"QuoteService", "PricingService"}));
  EXPECT_EQ(flowNames(q("flowName", "Fulfil")), (std::set<std::string>{"Fulfilment"}));
  EXPECT_EQ(count(q("flowName", "Fulfil")), static_cast<size_t>(ViewerRun::kThreads * ViewerRun::kMessages));
  EXPECT_EQ(count(q("messageId", "no such id")), 0u);
  // Keys combine: the message id within one flow name.
  EXPECT_EQ(flowNames(q("messageId", messageId) + "&flowName=Fulfil"), (std::set<std::string>{"Fulfilment"}));

  // Time range: the run's own seconds hold everything; a range long past holds nothing.
  uint32_t start = static_cast<uint32_t>(order["startMs"].get<double>() / 1000);
  EXPECT_GE(count("from=" + std::to_string(start)), 1u);
  EXPECT_EQ(count("from=0&to=" + std::to_string(start + 3600)), static_cast<size_t>(ViewerRun::kTransactions));
  EXPECT_EQ(count("from=0&to=1000"), 0u);
  EXPECT_EQ(count("from=2001-01-01T00:00:00&to=2001-01-02T00:00"), 0u);
}

TEST_F(ViewerApi, OneTransactionHasItsEventsInTimeOrder) {
  json order = firstNamed("OrderIntake");
  json answer = run_->get("/api/transaction?" + httplib::detail::params_to_query_str({{"flowId", order["flowId"]}}));
  json events = answer["events"];
  ASSERT_EQ(events.size(), order["eventCount"].get<size_t>());
  EXPECT_EQ(answer["transaction"]["flowId"], order["flowId"]);
  EXPECT_EQ(events.front()["type"], 5);  // a queue input
  EXPECT_EQ(events.back()["type"], 4);   // the transaction's end
  int outgoing = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) {
      EXPECT_LE(events[i - 1]["ms"], events[i]["ms"]);
    }
    EXPECT_EQ(events[i]["verticalLinkId"], "FlowID=" + order["flowId"].get<std::string>());
    EXPECT_FALSE(events[i]["VerticalContext"].empty());
    if (events[i]["type"] == 3) ++outgoing;
  }
  EXPECT_EQ(outgoing, 3);  // one per listed destination

  int status = 0;
  json missing = run_->get("/api/transaction?flowId=00000000-0000-0000-0000-000000000000", &status);
  EXPECT_EQ(status, 404);
  EXPECT_TRUE(missing.contains("error"));
}

TEST_F(ViewerApi, PathJoinsFlowsThroughSharedIdentifiers) {
  struct Case {
    const char* from;
    const char* reaches;
    const char* kind;
  };
  for (const Case& c : {Case{"OrderIntake", "Fulfilment", "MessageID"}, Case{"QuoteService", "PricingService", "SFID"},
                        Case{"PricingService", "QuoteService", "SFID"}}) {
    SCOPED_TRACE(c.from);
    json t = firstNamed(c.from);
    json path = run_->get("/api/path?" + httplib::detail::params_to_query_str({{"flowId", t["flowId"]}}));
    ASSERT_TRUE(path.contains("flows")) << path.dump();
    std::string other;
    for (const json& f : path["flows"])
      if (f["flowName"] == c.reaches) other = f["flowId"];
    ASSERT_FALSE(other.empty()) << path.dump();
    bool linked = false;
    for (const json& l : path["links"])
      linked |= l["kind"] == c.kind && ((l["from"] == t["flowId"] && l["to"] == other) ||
                                        (l["to"] == t["flowId"] && l["from"] == other));
    EXPECT_TRUE(linked) << path.dump();
    for (size_t i = 1; i < path["flows"].size(); ++i)
      EXPECT_LE(path["flows"][i - 1]["startMs"], path["flows"][i]["startMs"]);
  }
}

TEST_F(ViewerApi, BadParametersAreRefusedWithAMessage) {
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"/api/transactions?colour=red", 400},
      {"/api/transactions?limit=0", 400},
      {"/api/transactions?limit=201", 400},
      {"/api/transactions?limit=ten", 400},
      {"/api/transactions?offset=-1", 400},
      {"/api/transactions?offset=99999999999999999999", 400},
      {"/api/transactions?from=yesterday", 400},
      {"/api/transactions?from=2030-01-01T00:00:00&to=2020-01-01T00:00:00", 400},
      {"/api/transactions?to=4294967296", 400},
      {"/api/transactions?flowName=a&flowName=b", 400},
      {"/api/transactions?flowName=" + std::string(2000, 'x'), 400},
      {"/api/transaction", 400},
      {"/api/transaction?flowId=", 400},
      {"/api/path?flowId=x&extra=1", 400},
      {"/api/path?flowId=none", 404},
      {"/api/nothing", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    int status = 0;
    json body = run_->get(c.request, &status);
    EXPECT_EQ(status, c.status);
    ASSERT_TRUE(body.is_object());
    EXPECT_FALSE(body.value("error", "").empty());
  }
  // A request addressed to another host name (a rebinding page) is not answered.
  httplib::Client client("127.0.0.1", run_->httpPort());
  auto res = client.Get("/api/transactions", {{"Host", "attacker.example:80"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // Writing is not offered.
  auto post = client.Post("/api/transactions", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_NE(post->status, 200);
  // The server goes on answering.
  int status = 0;
  run_->get("/api/transactions?limit=1", &status);
  EXPECT_EQ(status, 200);
}

TEST_F(ViewerApi, MarkupInStoredValuesComesBackAsPlainText) {
  json t = firstNamed(kHostileFlow);
  ASSERT_EQ(t["flowName"], kHostileFlow);
  json events = eventsOf(t);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["messageId"].get<std::string>().rfind(kHostileMsgId, 0), 0u);
}

TEST_F(ViewerApi, MalformedFrameFromASenderMarksItsOpenTransaction) {
  tt::SessionId session{};
  session.fill(0x5A);
  const std::string broken = "bad00000-0000-4000-8000-000000000001";
  const std::string healthy = "600d0000-0000-4000-8000-000000000002";
  {
    RawSender ok(run_->eventPort());
    tt::SessionId other{};
    other.fill(0x33);
    ASSERT_TRUE(ok.connected());
    ASSERT_TRUE(ok.hello(other));
    ASSERT_TRUE(ok.event(flowEvent(healthy, "RawHealthy", 0, 1000), 1));
    ASSERT_TRUE(ok.event(flowEvent(healthy, "RawHealthy", 4, 1001), 2));
  }
  RawSender s(run_->eventPort());
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.hello(session));
  ASSERT_TRUE(s.event(flowEvent(broken, "RawBroken", 0, 1000), 1));
  // Let the event be stored before the bad frame, as a real sender's earlier events are.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  auto stored = [&] { return run_->get("/api/transactions?flowId=" + broken)["transactions"].size(); };
  while (stored() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(stored(), 1u);
  // A frame of an unknown kind: the server records it and closes the connection.
  ASSERT_TRUE(s.send(std::string("\x02\x00\x00\x00\x01\x63", 6)));

  json marked;
  while (Clock::now() < deadline) {
    marked = run_->get("/api/transactions?flowId=" + broken)["transactions"][0];
    if (marked["errors"].get<int>() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(marked["errors"], 1);
  EXPECT_FALSE(marked["ended"]);
  // The healthy sender's two events reach the store on their own time.
  json clean;
  while (Clock::now() < deadline) {
    clean = run_->get("/api/transactions?flowId=" + healthy)["transactions"];
    if (clean.size() == 1 && clean[0]["ended"].get<bool>()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(clean.size(), 1u);
  EXPECT_EQ(clean[0]["errors"], 0);
  EXPECT_TRUE(clean[0]["ended"]);
  EXPECT_GE(run_->get("/api/transactions?limit=1")["malformedFrames"].get<int>(), 1);
  // The flows page counts the marked transaction among its flow's errors.
  EXPECT_EQ(flowNamed("RawBroken")["errors"], 1);
  EXPECT_EQ(flowNamed("RawHealthy")["errors"], 0);
}

// 100 transactions of 1 to 100 ms, one a second, every tenth still open.
TEST_F(ViewerApi, FlowsGivePercentilesOfDurationTheSlowestAndTheRate) {
  std::vector<tt::Event> events;
  const uint32_t t0 = 1500000000;
  for (int i = 1; i <= 100; ++i) {
    const std::string id = "pc000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    events.push_back(flowEvent(id, "PercentileFixture", 5, t0 + i));
    tt::Event last = flowEvent(id, "PercentileFixture", i % 10 == 0 ? 3 : 4, t0 + i);
    last.fraction = fractionOfMs(i);
    events.push_back(last);
  }
  ASSERT_TRUE(sendRaw(run_->eventPort(), 0x51, events));
  json f = json::object();
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && f.value("transactions", 0) != 100) {
    f = flowNamed("PercentileFixture", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(f.value("transactions", 0), 100) << f.dump();
  // Nearest rank: the 50th, 95th and 99th of 100, within the sketch's 0.5%.
  for (auto [field, ms] : {std::pair{"p50Ms", 50.0}, {"p95Ms", 95.0}, {"p99Ms", 99.0}, {"maxMs", 100.0}})
    EXPECT_NEAR(f[field].get<double>(), ms, ms * 0.006) << field;
  EXPECT_EQ(f["open"], 10);
  EXPECT_EQ(f["errors"], 0);

  json one = run_->get("/api/flow?buckets=10&key=" + f["key"].get<std::string>());
  ASSERT_EQ(one["slowest"].size(), 20u);
  for (int rank = 0; rank < 3; ++rank) {
    EXPECT_NEAR(one["slowest"][rank]["durationMs"].get<double>(), 100.0 - rank, 0.01);
    EXPECT_EQ(one["slowest"][rank]["flowId"], "pc000000-0000-4000-8000-" + std::to_string(100000000100 - rank));
  }
  // Starts from t0+1 to t0+100 s in ten buckets of 10 s (the first width a reader
  // counts in that covers 99 s in ten): ten in the first, the longest in the last.
  json buckets = one["series"]["buckets"];
  ASSERT_EQ(buckets.size(), 10u);
  EXPECT_EQ(one["series"]["bucketMs"].get<double>(), 10000.0);
  int total = 0;
  for (const json& b : buckets) total += b["count"].get<int>();
  EXPECT_EQ(total, 100);
  EXPECT_EQ(buckets[0]["count"], 10);
  EXPECT_NEAR(buckets[0]["meanMs"].get<double>(), 5.5, 0.01);
  EXPECT_NEAR(buckets[9]["maxMs"].get<double>(), 100.0, 0.01);

  // The brokersim run's flows are counted as the transaction list counts them.
  for (const char* name : {"OrderIntake", "Fulfilment", "QuoteService"})
    EXPECT_EQ(flowNamed(name)["transactions"], ViewerRun::kThreads * ViewerRun::kMessages) << name;
  int status = 0;
  for (auto [query, expected] : {std::pair{"key=zz", 400}, {"key=abc", 400}, {"key=00ff", 404}, {"", 400}}) {
    run_->get(std::string("/api/flow?") + query, &status);
    EXPECT_EQ(status, expected) << query;
  }
}

// A name that is not text is shown in hex; typing that hex (or a whole number of its
// bytes after 0x) finds it, as typing the text of a name that is text does.
TEST_F(ViewerApi, NamesAreFoundAsTheyAreShown) {
  const std::string binary("Bin\x01\xFE", 5), text = "Bestellprüfung-注文";
  ASSERT_TRUE(sendRaw(run_->eventPort(), 0x53,
                      {flowEvent("b1000000-0000-4000-8000-000000000001", binary, 4, 1000),
                       flowEvent("b1000000-0000-4000-8000-000000000002", text, 4, 1000)}));
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && flowNames("flowName=%C3%BCfung").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto q = [](const std::string& value) { return httplib::detail::params_to_query_str({{"flowName", value}}); };
  EXPECT_EQ(flowNames(q(text)), std::set<std::string>{text});
  EXPECT_EQ(flowNames(q("prüfung-注")), std::set<std::string>{text});
  EXPECT_EQ(flowNames(q("0x42696E01FE")), std::set<std::string>{"0x42696E01FE"});
  EXPECT_EQ(flowNames(q("0x01FE")), std::set<std::string>{"0x42696E01FE"});
  EXPECT_EQ(flowNamed(text)["name"], text);
}

}  // namespace
}  // namespace trelmon::testing
