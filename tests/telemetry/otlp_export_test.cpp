// ttserver export --format otlp read back by an independent decoder (OpenTelemetry's own
// protobuf definitions, in node): traces, spans, events, links and attributes against
// the store, both encodings, the push to a collector and its failures.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "free_port.h"
#include "temp_root.h"
#include "test_io.h"
#include "ttstore/store.h"
#include "waiting.h"

namespace trelmon::testing {
namespace {

using nlohmann::json;

std::string sourceDir() {
  const char* dir = ::getenv("TRELMON_SOURCE_DIR");
  return dir != nullptr ? dir : "../..";
}
std::string nodeModules() { return sourceDir() + "/build/npm-otlp/node_modules"; }
std::string decoderScript() { return sourceDir() + "/tests/telemetry/otlp_decoder.js"; }

struct FlowSpec {
  std::string flowId, name, server;
  uint32_t seconds;
};

// Six flow passes in three stitched transactions:
//   A -> B (MessageID M2 and ZKMBID Z1), A -> C (MessageID M2, SFID S1), B -> C (ZKMBID Z2);
//   D alone, its name not UTF-8; E -> F (MessageID M3).
// C runs on another server, so its trace spans two resources.
const std::string kA = "aaaaaaaa-0000-4000-8000-00000000000a", kB = "bbbbbbbb-0000-4000-8000-00000000000b",
                  kC = "cccccccc-0000-4000-8000-00000000000c", kD = "dddddddd-0000-4000-8000-00000000000d",
                  kE = "eeeeeeee-0000-4000-8000-00000000000e", kF = "ffffffff-0000-4000-8000-00000000000f";
const std::string kM1("\x00\x01M1\xff", 5);  // a binary message id
const std::string kC1("\x00\x00\x00\x00\xc0\x01", 6);  // a binary correlation id
const std::vector<FlowSpec> kFlows = {
    {kA, "Bestellpr\xc3\xbc" "fung-\xe6\xb3\xa8\xe6\x96\x87", "brokerA", 1000},
    {kB, "Shipping", "brokerA", 1001},
    {kC, "Billing", "brokerB", 1002},
    {kD, "\xff\xfeX", "brokerA", 2000},
    {kE, "Late", "brokerA", 3000},
    {kF, "Later", "brokerA", 3001}};

tt::Event event(const FlowSpec& f, int type, uint32_t seconds, uint32_t fraction,
                std::vector<tt::Value> stitch, std::string horizontalLink = "") {
  tt::Event e;
  e.type = type;
  e.seconds = seconds;
  e.fraction = fraction;
  e.verticalLinkId = "FlowID=" + f.flowId;
  e.horizontalLinkId = std::move(horizontalLink);
  e.horizontalStitchIds = std::move(stitch);
  e.verticalContext = {{"ComponentName", "Sarnet Message Broker"},
                       {"TransactionName", f.name},
                       {"ApplicationName", "group1"},
                       {"ServerName", f.server}};
  e.transactionData = {{"OrderNo", "4711"}, {"OrderNo", "again"}};  // one attribute, the first value
  return e;
}

void fillStore(const std::string& db) {
  const FlowSpec &a = kFlows[0], &b = kFlows[1], &c = kFlows[2], &d = kFlows[3], &e = kFlows[4], &f = kFlows[5];
  const uint32_t half = 0x80000000u;
  std::vector<tt::Event> events = {
      event(a, 5, 1000, 0, {{"MessageID", kM1}, {"QueueName", "ORDERS.IN"}, {"QueueManagerName", "QM1"},
                            {"CorrelationID", kC1}}),
      event(a, 3, 1000, half,
            {{"ProcessID", "4242"}, {"ThreadID", "17"}, {"QueueManagerName", "QM2"}, {"QueueName", "ORDERS.OUT"},
             {"MessageID", "M2"}, {"CorrelationID", kC1}, {"PutDate", "20261213"}, {"PutTime", "15301299"},
             {"ZKMBID", "Z1"}},
            "SFID=S1,x"),
      event(a, 4, 1000, half + 1000, {}),
      event(b, 5, 1001, 0, {{"MessageID", "M2"}, {"ZKMBID", "Z1"}, {"QueueName", "ORDERS.OUT"}}),
      event(b, 3, 1001, half, {{"ZKMBID", "Z2"}, {"QueueName", "BILL.IN"}}),
      event(b, 4, 1001, half + 5, {}),
      event(c, 0, 1002, 0, {{"MessageID", "M2"}, {"ZKMBID", "Z2"}}, "SFID=S1,"),
      event(c, 4, 1002, 77, {}),
      event(d, 5, 2000, 0, {{"MessageID", "M9"}}),
      event(d, 4, 2000, 9, {}),
      event(e, 5, 3000, 0, {{"MessageID", "M3"}}),
      event(f, 2, 3001, 0, {{"MessageID", "M3"}}),
  };
  std::unique_ptr<tt::Store> store = tt::openSqliteStore(db);
  std::vector<tt::IncomingEvent> batch;
  tt::SessionId session{};
  session[0] = 7;
  for (size_t i = 0; i < events.size(); ++i) batch.push_back({session, i + 1, events[i]});
  store->insertBatch(batch);
}

uint64_t nanos(uint32_t seconds, uint32_t fraction) {
  return seconds * 1000000000ull + ((static_cast<uint64_t>(fraction) * 1000000000ull) >> 32);
}

std::string renderId(const std::string& bytes) {  // as query shows an identifier
  bool printable = true;
  for (unsigned char c : bytes) printable = printable && c >= 0x20 && c < 0x7F;
  if (printable) return bytes;
  static const char digits[] = "0123456789ABCDEF";
  std::string out = "0x";
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

class OtlpExport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(nodeModules() + "/@opentelemetry/otlp-transformer"))
        << "the decoder's npm packages are missing: run scripts/setup.sh";
    db_ = root_.path() + "/events.db";
    fillStore(db_);
  }

  // Runs ttserver export with args; its exit code, and its standard error in err.
  int exportStore(const std::string& args, std::string* err = nullptr) {
    std::string errFile = root_.path() + "/export.err";
    CommandResult r = run_command(build_dir() + "/bin/ttserver export --format otlp --db " + db_ + " " + args +
                                  " 2>" + errFile);
    if (err != nullptr) *err = read_whole_file(errFile);
    return r.code;
  }

  // The spans of an export file as the independent decoder reads them.
  json decode(const std::string& file, const std::string& encoding) {
    CommandResult r = run_command("node " + decoderScript() + " " + nodeModules() + " decode " + file + " " +
                                  encoding);
    EXPECT_EQ(r.code, 0) << "the decoder refused " << file;
    json doc = json::parse(r.out, nullptr, false);
    return doc.is_discarded() ? json::array() : doc["spans"];
  }

  // Exports with args to a file and decodes it.
  json exported(const std::string& args, const std::string& encoding = "protobuf") {
    std::string file = root_.path() + "/out." + encoding;
    std::string err;
    EXPECT_EQ(exportStore(args + " --otlp-encoding " + encoding + " --output " + file, &err), 0) << err;
    return decode(file, encoding);
  }

  static std::map<std::string, json> byFlow(const json& spans) {
    std::map<std::string, json> out;
    for (const json& s : spans) out[s["attributes"]["trelmon.flow_id"].get<std::string>()] = s;
    return out;
  }

  TempRoot root_;
  std::string db_;
};

// Every flow a span with the store's names, times, events and identifiers; every
// stored link a parent or a span link; one trace per stitched transaction.
TEST_F(OtlpExport, SpansMatchTheStore) {
  json spans = exported("");
  std::map<std::string, json> span = byFlow(spans);
  ASSERT_EQ(span.size(), kFlows.size()) << spans.dump(1);
  ASSERT_EQ(spans.size(), kFlows.size());

  std::unique_ptr<tt::Store> store = tt::openSqliteStore(db_);
  const std::map<int, std::string> typeNames = {{0, "other input"}, {2, "reply"}, {3, "output"}, {4, "end"},
                                                {5, "input"}};
  for (const FlowSpec& f : kFlows) {
    SCOPED_TRACE(f.flowId);
    const json& s = span[f.flowId];
    std::optional<tt::Transaction> t = store->transaction(f.flowId);
    ASSERT_TRUE(t);
    EXPECT_EQ(s["name"], f.flowId == kD ? "0xFFFE58" : f.name);
    EXPECT_EQ(s["start"], std::to_string(nanos(t->summary.firstSeconds, t->summary.firstFraction)));
    EXPECT_EQ(s["end"], std::to_string(nanos(t->summary.lastSeconds, t->summary.lastFraction)));
    EXPECT_EQ(s["kind"], t->events.front().event.type == 5 ? 5 : 1);
    EXPECT_EQ(s["resource"]["service.name"], f.server);
    EXPECT_EQ(s["attributes"]["trelmon.server"], f.server);
    EXPECT_EQ(s["attributes"]["trelmon.execution_group"], "group1");
    // The messaging conventions: a short system id, a pass processes what it received.
    EXPECT_EQ(s["attributes"]["messaging.system"], "sarnet");
    EXPECT_EQ(s["attributes"]["trelmon.component"], "Sarnet Message Broker");
    EXPECT_EQ(s["attributes"]["messaging.operation.type"], "process");
    EXPECT_EQ(s["attributes"]["messaging.operation.name"], "process");
    ASSERT_EQ(s["events"].size(), t->events.size());
    for (size_t i = 0; i < t->events.size(); ++i) {
      const tt::Event& e = t->events[i].event;
      const json& se = s["events"][i];
      EXPECT_EQ(se["name"], typeNames.at(e.type));
      EXPECT_EQ(se["time"], std::to_string(nanos(e.seconds, e.fraction)));
      EXPECT_EQ(se["attributes"]["trelmon.event.type"], e.type);
      EXPECT_EQ(se["attributes"].value("messaging.message.id", ""),
                renderId(tt::valueOf(e.horizontalStitchIds, "MessageID")));
      EXPECT_EQ(se["attributes"].value("trelmon.sfid", ""), tt::sfidOf(e));
      EXPECT_EQ(se["attributes"]["trelmon.data.OrderNo"], "4711");
      const std::map<int, std::string> operations = {{0, "receive"}, {2, "receive"}, {3, "send"}, {5, "receive"}};
      EXPECT_EQ(se["attributes"].value("messaging.operation.type", ""),
                operations.count(e.type) ? operations.at(e.type) : "");
    }
  }
  // The messaging attributes of the pass come from its input.
  EXPECT_EQ(span[kA]["attributes"]["messaging.destination.name"], "ORDERS.IN");
  EXPECT_EQ(span[kA]["attributes"]["messaging.message.id"], renderId(kM1));
  EXPECT_EQ(span[kA]["attributes"]["trelmon.zkmbid"], "Z1");
  EXPECT_EQ(span[kA]["attributes"]["trelmon.sfid"], "S1");
  EXPECT_EQ(span[kA]["attributes"]["trelmon.queue_manager"], "QM1");
  EXPECT_EQ(span[kA]["attributes"]["messaging.message.conversation_id"], renderId(kC1));
  // Every identifier of an event is kept, the output's own queue manager among them.
  const json output = span[kA]["events"][1]["attributes"];
  const std::map<std::string, std::string> identifiers = {
      {"trelmon.process_id", "4242"},        {"trelmon.thread_id", "17"},
      {"trelmon.queue_manager", "QM2"},      {"messaging.destination.name", "ORDERS.OUT"},
      {"messaging.message.id", "M2"},        {"messaging.message.conversation_id", renderId(kC1)},
      {"trelmon.put_date", "20261213"},      {"trelmon.put_time", "15301299"},
      {"trelmon.zkmbid", "Z1"},              {"trelmon.sfid", "S1"},
      {"trelmon.horizontal_link_id", "SFID=S1,x"}, {"messaging.operation.name", "output"}};
  for (const auto& [key, value] : identifiers) EXPECT_EQ(output.value(key, ""), value) << key;

  // Traces: the stitched transactions, and nothing else joined.
  auto trace = [&](const std::string& flow) { return span[flow]["traceId"].get<std::string>(); };
  EXPECT_EQ(trace(kA), trace(kB));
  EXPECT_EQ(trace(kA), trace(kC));
  EXPECT_EQ(trace(kE), trace(kF));
  EXPECT_EQ((std::set<std::string>{trace(kA), trace(kD), trace(kE)}.size()), 3u);

  // Parents: the earliest flow each one is linked from; the roots have none.
  auto spanId = [&](const std::string& flow) { return span[flow]["spanId"].get<std::string>(); };
  EXPECT_EQ(span[kB]["parentSpanId"], spanId(kA));
  EXPECT_EQ(span[kC]["parentSpanId"], spanId(kA));
  EXPECT_EQ(span[kF]["parentSpanId"], spanId(kE));
  for (const std::string& root : {kA, kD, kE}) EXPECT_EQ(span[root]["parentSpanId"], "");

  // Each stored link is the parent's or exactly one span link of its later flow.
  std::vector<tt::Link> links = store->links(tt::QueryFilter{});
  ASSERT_EQ(links.size(), 6u);  // M2 twice, Z1, Z2, S1, M3
  std::map<std::string, size_t> spanLinks, parentLinks;
  for (const tt::Link& l : links) {
    SCOPED_TRACE(l.kind + " " + l.value + " " + l.fromFlow + " -> " + l.toFlow);
    const json& to = span[l.toFlow];
    const json& attrs = to["attributes"];
    if (attrs.value("trelmon.parent.link_kind", "") == l.kind && attrs.value("trelmon.parent.link_value", "") == l.value) {
      EXPECT_EQ(to["parentSpanId"], spanId(l.fromFlow));
      ++parentLinks[l.toFlow];
      continue;
    }
    size_t found = 0;
    for (const json& sl : to["links"])
      if (sl["attributes"]["trelmon.link.kind"] == l.kind && sl["attributes"]["trelmon.link.value"] == l.value) {
        ++found;
        EXPECT_EQ(sl["spanId"], spanId(l.fromFlow));
        EXPECT_EQ(sl["traceId"], trace(l.fromFlow));
      }
    EXPECT_EQ(found, 1u);
    ++spanLinks[l.toFlow];
  }
  for (const auto& [flow, s] : span) {
    EXPECT_EQ(s["links"].size(), spanLinks[flow]) << flow;
    EXPECT_EQ(parentLinks[flow], s["parentSpanId"] == "" ? 0u : 1u) << flow;
  }
}

// The JSON encoding says the same as the protobuf one, and exporting again, or only
// part of the store, gives the same trace and span ids.
TEST_F(OtlpExport, EncodingsAndSelectionsAgree) {
  json protobuf = exported("");
  EXPECT_EQ(exported("", "json"), protobuf);
  std::string first = read_whole_file(root_.path() + "/out.protobuf");
  exported("");
  EXPECT_EQ(read_whole_file(root_.path() + "/out.protobuf"), first) << "a second export differs";

  std::map<std::string, json> all = byFlow(protobuf);
  struct Case {
    std::string args;
    std::set<std::string> flows;
  };
  const std::vector<Case> cases = {
      {"--flow " + kC, {kA, kB, kC}},          // the whole transaction the flow is part of
      {"--since 2500", {kE, kF}},
      {"--until 1500", {kA, kB, kC}},
      {"--since 1500 --until 2500", {kD}},
      {"--limit 2", {kA, kB, kC, kD}},         // the earliest traces
      {"--flow 00000000-nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::map<std::string, json> part = byFlow(exported(c.args));
    std::set<std::string> flows;
    for (const auto& [flow, s] : part) {
      flows.insert(flow);
      EXPECT_EQ(s, all[flow]);
    }
    EXPECT_EQ(flows, c.flows);
  }

  // Without --output the request goes to standard output.
  std::string stdoutFile = root_.path() + "/stdout.protobuf";
  ASSERT_EQ(exportStore("--flow " + kD + " >" + stdoutFile), 0);
  std::map<std::string, json> alone = byFlow(decode(stdoutFile, "protobuf"));
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[kD], all[kD]);
}

// A collector on loopback receives the traces in requests of bounded size; what it
// refuses, or cannot take, is an error with a non-zero exit.
TEST_F(OtlpExport, PushToCollector) {
  json file = exported("");
  struct Case {
    std::string mode;
    std::string batchBytes;
    int exitCode;
    std::string says;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"ok", "1048576", 0, "6 spans pushed", 1},  // everything fits one request
      {"ok", "1", 0, "6 spans pushed", 6},        // traces split: a span per request
      {"fail", "1", 1, "answered 400", 1},
      {"reject", "1", 1, "rejected 2 spans: too old", 1},
      {"busy", "1", 1, "answered 503", 4},  // retried, then given up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.batchBytes);
    const std::string name = c.mode + c.batchBytes;
    std::string portFile = root_.path() + "/port." + name, log = root_.path() + "/requests." + name;
    ChildProcess collector;
    ASSERT_TRUE(collector.start({"node", decoderScript(), nodeModules(), "serve", portFile, log, c.mode},
                                root_.path() + "/collector." + name));
    ASSERT_TRUE(eventually([&] { return !read_whole_file(portFile).empty() || !collector.running(); }));
    std::string port = read_whole_file(portFile);
    ASSERT_FALSE(port.empty()) << read_whole_file(root_.path() + "/collector." + name);
    std::string err;
    EXPECT_EQ(exportStore("--otlp-endpoint http://127.0.0.1:" + port + " --otlp-batch-bytes " + c.batchBytes, &err), c.exitCode)
        << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;

    size_t requests = 0;
    json received = json::array();
    std::istringstream lines(read_whole_file(log));
    for (std::string line; std::getline(lines, line); ++requests) {
      json r = json::parse(line);
      ASSERT_FALSE(r.contains("error")) << r.dump();
      for (const json& s : r["spans"]) received.push_back(s);
    }
    EXPECT_EQ(requests, c.requests);
    if (c.exitCode == 0) {
      EXPECT_EQ(byFlow(received), byFlow(file));
    }
  }
  std::string err;
  EXPECT_EQ(exportStore("--otlp-endpoint http://127.0.0.1:" + std::to_string(freeLoopbackPort()), &err), 1);
  EXPECT_NE(err.find("cannot post to http://127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("/v1/traces: connection refused"), std::string::npos) << err;
}

// The endpoint given with or without the traces path, or by the standard variables, and
// their headers: the collector sees each request on the path meant, with the headers,
// its spans under one resource per service, and the export says where it posted.
TEST_F(OtlpExport, PushGoesWhereTheEndpointOrTheEnvironmentSays) {
  std::string portFile = root_.path() + "/port", log = root_.path() + "/requests";
  ChildProcess collector;
  ASSERT_TRUE(collector.start({"node", decoderScript(), nodeModules(), "serve", portFile, log, "ok"},
                              root_.path() + "/collector.out"));
  ASSERT_TRUE(eventually([&] { return !read_whole_file(portFile).empty() || !collector.running(); }));
  const std::string base = "http://127.0.0.1:" + read_whole_file(portFile);
  ASSERT_NE(base, "http://127.0.0.1:") << read_whole_file(root_.path() + "/collector.out");
  struct Case {
    std::string environment, args, path, says;
    json headers;
  };
  const Case cases[] = {
      {"", "--otlp-endpoint " + base + "/v1/traces", "/v1/traces", "pushed to " + base + "/v1/traces\n", json::object()},
      {"", "--otlp-endpoint " + base + "/", "/v1/traces", "pushed to " + base + "/v1/traces\n", json::object()},
      {"", "--otlp-endpoint " + base + "/otlp", "/otlp/v1/traces", "pushed to " + base + "/otlp/v1/traces\n",
       json::object()},
      {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT=" + base + "/custom/traces OTEL_EXPORTER_OTLP_ENDPOINT=" + base + "/no",
       "", "/custom/traces", "pushed to " + base + "/custom/traces (from OTEL_EXPORTER_OTLP_TRACES_ENDPOINT)",
       json::object()},
      {"OTEL_EXPORTER_OTLP_ENDPOINT=" + base + "/ 'OTEL_EXPORTER_OTLP_HEADERS=X-Tenant=acme, authorization=Basic%20YTpi' "
       "OTEL_EXPORTER_OTLP_TRACES_HEADERS=x-tenant=traces",
       "", "/v1/traces", "(from OTEL_EXPORTER_OTLP_ENDPOINT)", json{{"x-tenant", "traces"}, {"authorization", "Basic YTpi"}}},
  };
  json file = exported("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment + c.args);
    std::filesystem::remove(log);
    std::string errFile = root_.path() + "/export.err";
    CommandResult r = run_command("env " + c.environment + " " + build_dir() + "/bin/ttserver export --format otlp --db " +
                                  db_ + " " + c.args + " 2>" + errFile);
    std::string err = read_whole_file(errFile);
    EXPECT_EQ(r.code, 0) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    std::istringstream lines(read_whole_file(log));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    json request = json::parse(line);
    EXPECT_EQ(request.value("path", ""), c.path) << request.dump().substr(0, 300);
    EXPECT_EQ(request["headers"], c.headers);
    EXPECT_EQ(request["services"], json::array({"brokerA", "brokerB"}));
    EXPECT_EQ(byFlow(request["spans"]), byFlow(file));
    EXPECT_FALSE(std::getline(lines, line)) << "one request was expected";
  }

  // A malformed header entry is refused before anything is posted.
  std::filesystem::remove(log);
  CommandResult r = run_command("env OTEL_EXPORTER_OTLP_HEADERS=novalue " + build_dir() +
                                "/bin/ttserver export --format otlp --db " + db_ + " --otlp-endpoint " + base + " 2>&1");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("OTEL_EXPORTER_OTLP_HEADERS: malformed entry 'novalue'"), std::string::npos) << r.out;
  // So is a protocol other than the one pushed.
  r = run_command("env OTEL_EXPORTER_OTLP_PROTOCOL=grpc " + build_dir() + "/bin/ttserver export --format otlp --db " +
                  db_ + " --otlp-endpoint " + base + " 2>&1");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("OTEL_EXPORTER_OTLP_PROTOCOL=grpc: the export pushes http/protobuf only"), std::string::npos)
      << r.out;
  EXPECT_EQ(read_whole_file(log), "") << "nothing is posted";
}

}  // namespace
}  // namespace trelmon::testing
