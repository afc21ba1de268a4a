// Stitching: a link joins two flows only within the time window, one transaction holds
// at most the limit, every flow lands in exactly one transaction, and following one
// flow gives the same transaction as stitching the whole store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "query/stitching.h"

namespace trelmon::tt {
namespace {

constexpr double kHour = 3600.0 * 1000.0;

FlowSpan flow(const std::string& id, double firstMs, double lastMs) { return FlowSpan{id, firstMs, lastMs}; }
Link link(const std::string& from, const std::string& to, const std::string& value = "M1") {
  return Link{"MessageID", value, from, to};
}

// Flows and links held as a store would hand them to the viewer, one flow at a time.
class Flows : public StitchSource {
 public:
  Flows(std::vector<FlowSpan> flows, std::vector<Link> links) : flows_(std::move(flows)), links_(std::move(links)) {}
  std::optional<FlowSpan> span(const std::string& id) override {
    for (const FlowSpan& f : flows_)
      if (f.flowId == id) return f;
    return std::nullopt;
  }
  std::vector<Link> linksOf(const std::string& id) override {
    std::vector<Link> out;
    for (const Link& l : links_)
      if (l.fromFlow == id || l.toFlow == id) out.push_back(l);
    return out;
  }
  const std::vector<FlowSpan>& flows() const { return flows_; }
  const std::vector<Link>& links() const { return links_; }

 private:
  std::vector<FlowSpan> flows_;
  std::vector<Link> links_;
};

std::vector<std::vector<std::string>> groupsOf(const std::vector<StitchedTransaction>& all) {
  std::vector<std::vector<std::string>> out;
  for (const StitchedTransaction& t : all) out.push_back(t.flowIds);
  return out;
}

TEST(Stitching, JoinsFlowsOnlyWithinTheWindow) {
  struct Case {
    const char* name;
    FlowSpan a, b;
    uint32_t windowSeconds;
    bool joined;
  };
  const Case cases[] = {
      {"overlapping spans, no window", flow("A", 0, 500), flow("B", 400, 900), 0, true},
      {"touching spans, no window", flow("A", 0, 500), flow("B", 500, 900), 0, true},
      {"a millisecond apart, no window", flow("A", 0, 500), flow("B", 501, 900), 0, false},
      {"gap exactly the window", flow("A", 0, 1000), flow("B", 61000, 62000), 60, true},
      {"gap just over the window", flow("A", 0, 1000), flow("B", 61001, 62000), 60, false},
      {"later flow given first", flow("A", 61000, 62000), flow("B", 0, 1000), 60, true},
      {"same id reused an hour later", flow("A", 0, 1000), flow("B", kHour, kHour + 1000), 60, false},
      {"a long flow covers the other", flow("A", 0, 10 * kHour), flow("B", 5 * kHour, 5 * kHour + 1), 0, true},
      {"time of one flow unknown", FlowSpan{"A", std::nullopt, std::nullopt}, flow("B", 0, 1000), 60, false},
  };
  for (const Case& c : cases) {
    StitchRules rules;
    rules.windowSeconds = c.windowSeconds;
    std::vector<StitchedTransaction> all = stitchAll({c.a, c.b}, {link("A", "B")}, rules);
    EXPECT_EQ(all.size(), c.joined ? 1u : 2u) << c.name;
    if (c.joined) {
      ASSERT_FALSE(all.empty()) << c.name;
      EXPECT_EQ(all.front().links.size(), 1u) << c.name;
    } else {
      for (const StitchedTransaction& t : all) EXPECT_TRUE(t.links.empty()) << c.name;
    }
    Flows source({c.a, c.b}, {link("A", "B")});
    std::optional<StitchedTransaction> fromA = stitchFrom(source, "A", rules);
    ASSERT_TRUE(fromA) << c.name;
    EXPECT_EQ(fromA->flowIds.size(), c.joined ? 2u : 1u) << c.name;
  }
}

// An identifier reused hours later (a message id of a scenario run again) chains
// nothing; flows within the window chain link by link, even when the first and the
// last lie further apart than the window.
TEST(Stitching, ReusedIdentifierHoursLaterStartsItsOwnTransaction) {
  const double later = 3 * kHour;
  std::vector<FlowSpan> flows = {flow("order", 0, 100),           flow("stock", 40000, 40100),
                                 flow("ship", 90000, 90200),       flow("order-again", later, later + 100),
                                 flow("stock-again", later + 50, later + 300)};
  std::vector<Link> links = {link("order", "stock", "ORD-0-0"), link("stock", "ship", "STK-0-0"),
                             link("order", "order-again", "ORD-0-0"), link("stock", "stock-again", "ORD-0-0"),
                             link("order-again", "stock-again", "ORD-0-0")};
  std::vector<StitchedTransaction> all = stitchAll(flows, links, StitchRules{});
  EXPECT_EQ(groupsOf(all), (std::vector<std::vector<std::string>>{{"order", "stock", "ship"},
                                                                   {"order-again", "stock-again"}}));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].links.size(), 2u);
  EXPECT_EQ(all[1].links.size(), 1u);
  for (const StitchedTransaction& t : all) EXPECT_FALSE(t.truncated);
}

// A hub linked to more flows than one transaction holds: the whole-store stitch hands
// every flow out exactly once, and says where it cut.
TEST(Stitching, KeepsTheLimitAndHandsEveryFlowOutOnce) {
  std::vector<FlowSpan> flows = {flow("hub", 0, 100)};
  std::vector<Link> links;
  for (int i = 0; i < 40; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "leaf%02d", i);
    flows.push_back(flow(id, 10 + i, 200 + i));
    links.push_back(link("hub", id));
  }
  std::vector<StitchedTransaction> all = stitchAll(flows, links, StitchRules{});
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().flowIds.size(), kMaxStitchedFlows);
  EXPECT_EQ(all.front().flowIds.front(), "hub");
  EXPECT_TRUE(all.front().truncated);
  std::multiset<std::string> seen;
  for (const StitchedTransaction& t : all) {
    EXPECT_LE(t.flowIds.size(), kMaxStitchedFlows);
    seen.insert(t.flowIds.begin(), t.flowIds.end());
    for (const Link& l : t.links) {
      EXPECT_NE(std::find(t.flowIds.begin(), t.flowIds.end(), l.fromFlow), t.flowIds.end());
      EXPECT_NE(std::find(t.flowIds.begin(), t.flowIds.end(), l.toFlow), t.flowIds.end());
    }
  }
  EXPECT_EQ(seen.size(), flows.size());
  for (const FlowSpan& f : flows) EXPECT_EQ(seen.count(f.flowId), 1u) << f.flowId;

  Flows source(flows, links);
  std::optional<StitchedTransaction> fromHub = stitchFrom(source, "hub", StitchRules{});
  ASSERT_TRUE(fromHub);
  EXPECT_EQ(fromHub->flowIds.size(), kMaxStitchedFlows);
  EXPECT_TRUE(fromHub->truncated);
  EXPECT_FALSE(stitchFrom(source, "nobody", StitchRules{}));
}

TEST(Stitching, IgnoresLinksToFlowsItDoesNotHold) {
  std::vector<StitchedTransaction> all =
      stitchAll({flow("A", 0, 10), flow("B", 20, 30)}, {link("A", "gone"), link("gone", "B")}, StitchRules{});
  EXPECT_EQ(groupsOf(all), (std::vector<std::vector<std::string>>{{"A"}, {"B"}}));
}

// The viewer follows one flow; the export and flowtrail stitch the whole store. For
// random stores of flows, windows and reused identifiers, following any flow of a
// transaction under the limit gives that same transaction with the same links.
TEST(Stitching, FollowingOneFlowAgreesWithTheWholeStore) {
  std::mt19937 random(20261213);
  for (int round = 0; round < 200; ++round) {
    const int n = 2 + static_cast<int>(random() % 30);
    std::vector<FlowSpan> flows;
    for (int i = 0; i < n; ++i) {
      const double first = static_cast<double>(random() % 600000);
      flows.push_back(flow("F" + std::to_string(i), first, first + static_cast<double>(random() % 5000)));
    }
    std::vector<Link> links;
    const int m = static_cast<int>(random() % (2 * n));
    for (int i = 0; i < m; ++i)
      links.push_back(link("F" + std::to_string(random() % n), "F" + std::to_string(random() % n),
                           "M" + std::to_string(i)));
    StitchRules rules;
    rules.windowSeconds = static_cast<uint32_t>(random() % 120);
    Flows source(flows, links);
    for (const StitchedTransaction& t : stitchAll(flows, links, rules)) {
      if (t.truncated) continue;
      for (const std::string& id : t.flowIds) {
        std::optional<StitchedTransaction> one = stitchFrom(source, id, rules);
        ASSERT_TRUE(one);
        EXPECT_EQ(one->flowIds, t.flowIds) << "round " << round << " from " << id;
        EXPECT_EQ(one->links.size(), t.links.size()) << "round " << round << " from " << id;
        EXPECT_FALSE(one->truncated);
      }
    }
  }
}

TEST(Stitching, ParsesTheWindowOption) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t seconds;
  };
  const Case cases[] = {{"0", true, 0},        {"60", true, 60},       {"604800", true, 604800},
                        {"604801", false, 0},  {"", false, 0},         {"-1", false, 0},
                        {"1h", false, 0},      {" 60", false, 0},      {"99999999999", false, 0}};
  for (const Case& c : cases) {
    uint32_t seconds = 12345;
    EXPECT_EQ(parseStitchWindow(c.text, seconds), c.ok) << c.text;
    EXPECT_EQ(seconds, c.ok ? c.seconds : 12345u) << c.text;
  }
}

}  // namespace
}  // namespace trelmon::tt
