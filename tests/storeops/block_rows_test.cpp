// The row forms of a block's layouts: the compact lists keep exactly what the common
// form keeps (its limits included), a damaged one is cut and never read past its end,
// and the vertical link is left out only where it is the row's FlowID.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "store/common/row_assembly.h"
#include "store/sqlite/block_rows.h"
#include "tt_samples.h"

using namespace trelmon::testing;
namespace tt = trelmon::tt;

namespace {

std::vector<tt::ValueList> listsOf(const tt::Event& e) {
  return {e.transactionData, e.horizontalStitchIds, e.verticalStitchIds, e.horizontalContext, e.verticalContext};
}

// What a store of the common form gives back for e.
tt::Event commonRoundTrip(const tt::Event& e) {
  tt::Event out;
  tt::decodeEventLists(tt::encodeEventLists(e), out);
  return out;
}

struct ListsCase {
  const char* what;
  tt::Event event;
};

std::vector<ListsCase> listCases() {
  std::vector<ListsCase> cases;
  cases.push_back({"the plug-in's fields", flowEvent("f1", 5, 100)});
  cases.back().event.horizontalStitchIds = {{"ProcessID", "21783"}, {"ThreadID", "21786"},
                                            {"QueueManagerName", "QM1"}, {"QueueName", "ORDERS.IN"},
                                            {"MessageID", std::string("ORD\0\xff", 5)}, {"CorrelationID", "C"},
                                            {"PutDate", "20261212"}, {"PutTime", "09300000"}, {"ZKMBID", "12345678"}};
  cases.push_back({"no lists at all", tt::Event{}});
  cases.push_back({"names it does not know, and empty ones", tt::Event{}});
  cases.back().event.verticalStitchIds = {{"OtherName", "v"}, {"", ""}, {"ServerNam", "x"}, {"ServerName", ""}};
  cases.push_back({"lengths of one, two and three bytes", tt::Event{}});
  cases.back().event.horizontalContext = {{std::string(127, 'n'), std::string(128, 'v')},
                                          {"UserExitBuild", std::string(16384, 'w')}};
  cases.push_back({"a value and a name over the common form's limit", tt::Event{}});
  cases.back().event.transactionData = {{std::string(70000, 'n'), std::string(70000, 'v')}};
  cases.push_back({"more entries than the common form keeps", tt::Event{}});
  cases.back().event.verticalContext.assign(tt::kMaxListEntries + 3, tt::Value{"TransactionName", "t"});
  return cases;
}

TEST(BlockRows, CompactListsGiveBackWhatTheCommonFormGivesBack) {
  for (const ListsCase& c : listCases()) {
    SCOPED_TRACE(c.what);
    std::string compact;
    tt::appendCompactLists(c.event, compact);
    tt::Event decoded;
    tt::decodeBlockLists(tt::kCompactBlockLayout, compact, decoded);
    EXPECT_EQ(listsOf(decoded), listsOf(commonRoundTrip(c.event)));
    EXPECT_EQ(tt::commonLists(tt::kCompactBlockLayout, compact), tt::encodeEventLists(c.event));
    // Layout 3 keeps the common form as it is.
    EXPECT_EQ(tt::commonLists(3, tt::encodeEventLists(c.event)), tt::encodeEventLists(c.event));
  }
  std::string compact;
  const tt::Event plugin = listCases().front().event;
  tt::appendCompactLists(plugin, compact);
  EXPECT_LT(compact.size() * 2, tt::encodeEventLists(plugin).size()) << "the names are one byte each";
}

// Every cut of a compact blob, and bytes that no writer makes: each list is read
// whole or left empty, and once one is left empty so are all after it.
TEST(BlockRows, ADamagedCompactListIsCutNeverReadPastItsEnd) {
  const tt::Event whole = listCases().front().event;
  std::string compact;
  tt::appendCompactLists(whole, compact);
  struct Damaged {
    std::string blob;
    bool cut;  // a part of the whole blob: never read as the whole
  };
  std::vector<Damaged> damaged;
  for (size_t cut = 0; cut < compact.size(); ++cut) damaged.push_back({compact.substr(0, cut), true});
  using namespace std::string_view_literals;
  for (std::string_view bad : {"\x01\x0f\x01x"sv, "\x01\xff\x01x"sv, "\x02\x00\xff\xff\xff\xff\x01"sv,
                               "\xff\xff\xff\xff\x0f"sv, "\x01\x01\x85\x80\x80\x80\x01"sv})
    damaged.push_back({std::string(bad), false});
  for (const Damaged& d : damaged) {
    SCOPED_TRACE(d.blob.size());
    tt::Event decoded;
    decoded.transactionData = {{"stale", "value"}};  // a reused event: nothing of it may stay
    tt::decodeBlockLists(tt::kCompactBlockLayout, d.blob, decoded);
    const auto got = listsOf(decoded), want = listsOf(whole);
    bool cutHere = false;
    for (size_t i = 0; i < got.size(); ++i) {
      if (cutHere) {
        EXPECT_TRUE(got[i].empty()) << "list " << i;
      } else if (got[i] != want[i]) {
        EXPECT_TRUE(got[i].empty()) << "list " << i << " half read";
        cutHere = true;
      }
    }
    if (d.cut) EXPECT_TRUE(cutHere);
    else EXPECT_TRUE(got[0].empty()) << "garbage from its first list on";
  }
}

TEST(BlockRows, TheVerticalLinkIsLeftOutOnlyWhereItIsTheRowsFlowId) {
  struct Case {
    std::string link, flowId;
    bool left;
  };
  for (const Case& c : std::vector<Case>{{"FlowID=abc", "abc", true},
                                         {"FlowID=", "", true},
                                         {"FlowID=abc", "abd", false},
                                         {"FlowID=ab", "abc", false},
                                         {"FlowID=abcd", "abc", false},
                                         {"flowid=abc", "abc", false},
                                         {"", "", false},
                                         {"SFID=abc", "abc", false}}) {
    SCOPED_TRACE(c.link + " / " + c.flowId);
    EXPECT_EQ(tt::elidesVerticalLink(c.link, c.flowId), c.left);
    // What a block of each layout gives back for what it stored.
    const std::string stored = c.left ? "" : c.link;
    EXPECT_EQ(tt::verticalLinkOf(tt::kCompactBlockLayout, stored, !c.left && c.link.empty(), c.flowId), c.link);
  }
  EXPECT_EQ(tt::verticalLinkOf(3, "", false, "abc"), "") << "layout 3 keeps every link whole";
  EXPECT_EQ(tt::verticalLinkOf(tt::kCompactBlockLayout, "", true, "abc"), "") << "NULL is no link";
}

}  // namespace
