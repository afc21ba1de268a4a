// What `ttserver query` and flowtrail show of stored names: valid UTF-8 as the text it
// is, a value with an invalid byte or a control character whole in hexadecimal, and
// event types by their labels.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "temp_root.h"
#include "test_io.h"
#include "tt_samples.h"
#include "ttstore/store.h"

using namespace trelmon::testing;
using namespace trelmon::tt;

namespace {

struct NameCase {
  const char* flow;
  std::string name;   // as stored
  std::string shown;  // as every reader shows it
};

const std::vector<NameCase>& nameCases() {
  static const std::vector<NameCase> cases = {
      {"U", "Bestellprüfung-注文", "Bestellprüfung-注文"},
      {"E", "Ablauf \xF0\x9F\x93\xA6 Paket", "Ablauf \xF0\x9F\x93\xA6 Paket"},  // four bytes
      {"I", "Bestell\xFF", "0x42657374656C6CFF"},                            // invalid byte
      {"T", "Pr\xC3", "0x5072C3"},                                            // cut sequence
      {"O", "a\xC0\xAF", "0x61C0AF"},                                         // overlong '/'
      {"S", "\xED\xA0\x80", "0xEDA080"},                                      // surrogate
      {"B", "\xF4\x90\x80\x80", "0xF4908080"},                                // beyond U+10FFFF
      {"C", "Ring\x07", "0x52696E6707"},                                      // C0 control
      {"D", "x\x7F", "0x787F"},                                               // DEL
      {"N", "x\xC2\x85", "0x78C285"},                                         // C1 control (NEL)
  };
  return cases;
}

}  // namespace

TEST(ReadersText, QueryAndFlowtrailShowUtf8AsTextAndOtherBytesInHex) {
  TempRoot root;
  const std::string db = root.path() + "/events.db";
  {
    std::vector<IncomingEvent> batch;
    SessionId session{};
    session.fill(3);
    uint32_t second = 1000;
    for (const NameCase& c : nameCases()) {
      for (int type : {5, 4}) {
        Event e = flowEvent(c.flow, type, second++);
        e.verticalContext[1].bytes = c.name;  // TransactionName
        batch.push_back(IncomingEvent{session, batch.size() + 1, e});
      }
    }
    ASSERT_EQ(openSqliteStore(db)->insertBatch(batch).stored, batch.size());
  }
  const std::string bin = build_dir() + "/bin/";
  CommandResult text = run_command(bin + "ttserver query --db '" + db + "'");
  ASSERT_EQ(text.code, 0) << text.out;
  CommandResult tree = run_command(bin + "ttserver query --json --db '" + db + "' | " + bin + "flowtrail");
  ASSERT_EQ(tree.code, 0) << tree.out;
  for (const NameCase& c : nameCases()) {
    EXPECT_NE(text.out.find(std::string(" FlowID=") + c.flow + " flow=" + c.shown + " group="), std::string::npos)
        << c.shown << "\n" << text.out;
    EXPECT_NE(tree.out.find("  " + c.shown + "  FlowID=" + c.flow + "  (group"), std::string::npos)
        << c.shown << "\n" << tree.out;
  }
  // Types by their labels, the number beside.
  EXPECT_NE(text.out.find("Z input (type 5)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Z end (type 4)\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("type="), std::string::npos) << text.out;
  EXPECT_NE(tree.out.find(" input       (type 5)"), std::string::npos) << tree.out;
  EXPECT_NE(tree.out.find(" end         (type 4)"), std::string::npos) << tree.out;

  // flowtrail reads any JSON: a control character that arrives as a JSON escape is
  // not written to the terminal either.
  const std::string handMade = root.path() + "/hand.json";
  std::ofstream(handMade) << R"({"transactions": [{"flowId": "X", "flowName": "red\u001b[31m", "executionGroup": "g",
    "events": [{"type": 7, "time": "2026-01-01T00:00:00.000000Z"}]}], "links": []})";
  CommandResult hand = run_command(bin + "flowtrail '" + handMade + "'");
  ASSERT_EQ(hand.code, 0) << hand.out;
  EXPECT_NE(hand.out.find("  0x7265641B5B33316D  FlowID=X"), std::string::npos) << hand.out;
  EXPECT_EQ(hand.out.find('\x1b'), std::string::npos) << hand.out;
  EXPECT_NE(hand.out.find(" unknown     (type 7)"), std::string::npos) << hand.out;
}
