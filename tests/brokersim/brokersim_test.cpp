// brokersim refuses a scenario that names a node type or destination mode the broker
// does not have, naming the valid ones, and runs what the broker has, unusual as it
// may be.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "run_command.h"
#include "scenario.h"
#include "temp_root.h"
#include "test_io.h"

using namespace trelmon::testing;

namespace {

// A one-flow scenario whose second node has the given type and attributes (JSON).
std::string scenario(const std::string& type, const std::string& attributes) {
  return R"({"flows": [{"name": "F", "nodes": [
      {"name": "In", "type": "ComOrvikZKInputNode"},
      {"name": "Out", "type": ")" + type + R"(", "attributes": )" + attributes + R"(}],
    "connections": [["In", "Out"]]}]})";
}

struct Outcome {
  int code;
  std::string output;
};

// brokersim without a user exit on the given files.
Outcome brokersim(const TempRoot& root, const std::vector<std::string>& files) {
  std::vector<std::string> argv = {build_dir() + "/bin/brokersim", "--no-exit", "--messages", "1"};
  argv.insert(argv.end(), files.begin(), files.end());
  const std::string out = root.path() + "/out";
  int code = runCommand(argv, out);
  return {code, read_whole_file(out)};
}

std::string writeScenario(const TempRoot& root, const std::string& text) {
  const std::string path = root.path() + "/scenario.json";
  std::ofstream(path) << text;
  return path;
}

TEST(Brokersim, RefusesNodeTypesAndDestinationModesTheBrokerDoesNotHave) {
  const char* const kTypes = "ComOrvikZKInputNode, ComOrvikZKOutputNode, ";
  const char* const kModes = "fixed, reply, list, bulk";
  struct Case {
    const char* type;
    const char* attributes;
    const char* place;
    const char* named;  // the valid ones, as the message lists them
  } cases[] = {
      {"ComputeNode", "{}", "flows[0].nodes[1].type: unknown node type \"ComputeNode\"", kTypes},
      {"SOAPRequestNode", "{}", "unknown node type \"SOAPRequestNode\"", "ComOrvikSOAPRequestNode"},
      {"comorvikzkoutputnode", "{}", "unknown node type \"comorvikzkoutputnode\"", kTypes},
      {"ComOrvikZKOutputNode", R"({"destinationMode": "bogus"})",
       "flows[0].nodes[1].attributes.destinationMode: unknown destination mode \"bogus\"", kModes},
      {"ComOrvikZKOutputNode", R"({"destinationMode": "Fixed"})", "unknown destination mode \"Fixed\"", kModes},
      {"ComOrvikZKOutputNode", R"({"destinationMode": ""})", "unknown destination mode \"\"", kModes},
  };
  TempRoot root;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.attributes);
    Outcome run = brokersim(root, {writeScenario(root, scenario(c.type, c.attributes))});
    EXPECT_EQ(2, run.code);
    EXPECT_NE(std::string::npos, run.output.find(c.place)) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(c.named)) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("SCENARIOS.md")) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("messages/s")) << "ran anyway";
  }
}

TEST(Brokersim, RunsTheExamplesAndTheBrokersOtherTypesAndModes) {
  TempRoot root;
  const std::string examples = std::string(TRELMON_SOURCE_DIR) + "/peers/brokersim/examples/";
  Outcome run = brokersim(root, {examples + "orders.json", examples + "webservices.json", examples + "messaging.json"});
  EXPECT_EQ(0, run.code) << run.output;
  // Types and modes that no user exit tells apart are still the broker's own.
  run = brokersim(root, {writeScenario(root, scenario("ComOrvikZKOutputNode", R"({"destinationMode": "bulk"})"))});
  EXPECT_EQ(0, run.code) << run.output;
  run = brokersim(root, {writeScenario(root, scenario("ComOrvikFileInputNode", "{}"))});
  EXPECT_EQ(0, run.code) << run.output;
}

// "ORD-", a run tag (base-36 digits, a dot, base-36 digits), "-1-2".
bool isOrderId(const std::string& id) {
  const std::string head = "ORD-", tail = "-1-2";
  if (id.size() <= head.size() + tail.size() || id.compare(0, head.size(), head) != 0 ||
      id.compare(id.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string tag = id.substr(head.size(), id.size() - head.size() - tail.size());
  const size_t dot = tag.find('.');
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  return dot != std::string::npos && dot > 0 && dot + 1 < tag.size() &&
         tag.substr(0, dot).find_first_not_of(digits) == std::string::npos &&
         tag.substr(dot + 1).find_first_not_of(digits) == std::string::npos;
}

// Identifiers made with {run} differ between two runs (here: this process and a child
// forked before either chose its tag) and stay the same within one.
TEST(Brokersim, RunPlaceholderDiffersBetweenRunsAndHoldsWithinOne) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = brokersim::expand("ORD-{run}-{thread}-{message}", 1, 2);
    const bool written = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string childId;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) childId.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string id = brokersim::expand("ORD-{run}-{thread}-{message}", 1, 2);
  EXPECT_TRUE(isOrderId(id)) << id;
  EXPECT_TRUE(isOrderId(childId)) << childId;
  EXPECT_NE(id, childId);
  EXPECT_EQ(id, brokersim::expand("ORD-{run}-{thread}-{message}", 1, 2));
  EXPECT_EQ("{run-1", brokersim::expand("{run-{thread}", 1, 2));  // no placeholder: kept as written
}

}  // namespace
