// The three readers of stitched transactions on one store: the viewer's path, the OTLP
// export and flowtrail join the same flows, and the stitching window given to each
// reaches the rule. The store holds one message id used twice, two hours apart.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_root.h"
#include "test_io.h"
#include "tt_samples.h"
#include "ttstore/store.h"
#include "viewer/viewer_api.h"

using namespace trelmon::testing;
using namespace trelmon::tt;
using nlohmann::json;

namespace {

// Flows A and B (ten seconds apart) carry ORD-1; two hours later C and D carry it again.
void fillStore(const std::string& db) {
  struct Pass {
    const char* flow;
    uint32_t second;
  };
  const uint32_t t0 = 1767225600;  // 2026-01-01
  std::vector<IncomingEvent> batch;
  SessionId session{};
  session.fill(7);
  for (const Pass& p : {Pass{"A", t0}, Pass{"B", t0 + 10}, Pass{"C", t0 + 7200}, Pass{"D", t0 + 7205}}) {
    for (int type : {5, 4}) {
      Event e = flowEvent(p.flow, type, p.second + (type == 4 ? 1 : 0));
      e.horizontalStitchIds = {{"MessageID", "ORD-1"}};
      batch.push_back(IncomingEvent{session, batch.size() + 1, e});
    }
  }
  ASSERT_EQ(openSqliteStore(db)->insertBatch(batch).stored, batch.size());
}

// The flows of each exported trace, by trace id.
std::set<std::set<std::string>> otlpTraces(const std::string& db, const std::string& args) {
  CommandResult r = run_command(build_dir() + "/bin/ttserver export --format otlp --otlp-encoding json --db '" + db +
                                "' " + args + " 2>&1");
  EXPECT_EQ(r.code, 0) << r.out;
  json doc = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out;
  std::map<std::string, std::set<std::string>> byTrace;
  for (const json& rs : doc.value("resourceSpans", json::array()))
    for (const json& ss : rs.value("scopeSpans", json::array()))
      for (const json& span : ss.value("spans", json::array()))
        for (const json& a : span.value("attributes", json::array()))
          if (a.value("key", "") == "trelmon.flow_id")
            byTrace[span.value("traceId", "")].insert(a["value"].value("stringValue", ""));
  std::set<std::set<std::string>> out;
  for (const auto& entry : byTrace) out.insert(entry.second);
  return out;
}

// flowtrail's count of stitched transactions of two flows or more.
std::string flowtrailCount(const std::string& db, const std::string& args) {
  const std::string bin = build_dir() + "/bin/";
  CommandResult r = run_command(bin + "ttserver query --json --db '" + db + "' | " + bin + "flowtrail " + args);
  EXPECT_EQ(r.code, 0) << r.out;
  const size_t at = r.out.find(" stitched transactions of two flows");
  if (at == std::string::npos) return "no count in: " + r.out;
  return r.out.substr(r.out.rfind(' ', at - 1) + 1, at - r.out.rfind(' ', at - 1) - 1);
}

std::set<std::string> viewerPath(const std::string& db, const std::string& flow, StitchRules rules) {
  ViewerApi api(openSqliteStore(db, StoreAccess::ReadOnly), rules);
  json path = api.path({{"flowId", flow}});
  std::set<std::string> out;
  for (const json& f : path["flows"]) out.insert(f["flowId"].get<std::string>());
  return out;
}

TEST(StitchingReaders, AgreeThatAnIdentifierReusedHoursLaterJoinsNothing) {
  TempRoot root;
  const std::string db = root.path() + "/events.db";
  fillStore(db);
  const std::set<std::set<std::string>> apart = {{"A", "B"}, {"C", "D"}};
  EXPECT_EQ(otlpTraces(db, ""), apart);
  EXPECT_EQ(flowtrailCount(db, ""), "2");
  EXPECT_EQ(viewerPath(db, "A", StitchRules{}), (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(viewerPath(db, "D", StitchRules{}), (std::set<std::string>{"C", "D"}));

  // A window wider than the two hours joins all four, in every reader.
  const std::set<std::set<std::string>> joined = {{"A", "B", "C", "D"}};
  EXPECT_EQ(otlpTraces(db, "--stitch-window 7200"), joined);
  EXPECT_EQ(flowtrailCount(db, "--stitch-window 7200"), "1");
  StitchRules wide;
  wide.windowSeconds = 7200;
  EXPECT_EQ(viewerPath(db, "A", wide).size(), 4u);
}

TEST(StitchingReaders, RefuseABadWindow) {
  TempRoot root;
  const std::string db = root.path() + "/events.db";
  fillStore(db);
  const std::string bin = build_dir() + "/bin/";
  for (const std::string& command :
       {bin + "ttserver export --format otlp --db '" + db + "' --stitch-window 1h",
        bin + "ttserver export --format jsonl --db '" + db + "' --stitch-window 60",
        bin + "ttserver --no-listen --db '" + db + "' --stitch-window 60",
        bin + "ttserver --no-listen --http 127.0.0.1:0 --db '" + db + "' --stitch-window 604801",
        bin + "flowtrail --stitch-window -1 /dev/null"}) {
    CommandResult r = run_command(command + " 2>&1 </dev/null");
    EXPECT_EQ(r.code, 2) << command << "\n" << r.out;
  }
}

}  // namespace
