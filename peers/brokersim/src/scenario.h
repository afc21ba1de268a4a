// Scenario files of the broker simulator: flows of nodes and connections, message
// templates, threads and message counts. The format is described in SCENARIOS.md.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brokersim {

// A scenario that cannot be read; what() names the file and the place in it.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SoapHeaderSpec {
  std::string sfid;
  std::string soCode;
  int hopCount = 0;
};

struct DestinationSpec {
  std::optional<std::string> queueName;
  std::optional<std::string> queueManagerName;
};

// A message as it enters a flow or as a request or get node obtains it. Text
// fields may hold the placeholders {run}, {thread} and {message}.
struct MessageSpec {
  bool hasZkmd = true;
  std::optional<std::string> msgId, correlId;  // bytes of the text, as written
  std::optional<std::string> putDate;          // "YYYY-MM-DD"
  std::optional<std::string> putTime;          // "HH:MM:SS.ss"
  std::optional<std::string> replyToQ, replyToQMgr;
  std::optional<SoapHeaderSpec> soapHeader;
  std::string body;                            // XML placed in the body folder
  std::string bodyDomain = "XMLNSC";
  std::optional<std::vector<DestinationSpec>> destinations;  // local environment
  std::optional<DestinationSpec> defaults;                   // local environment
};

struct NodeSpec {
  std::string name;
  std::string type;
  std::vector<std::pair<std::string, std::string>> attributes;  // in file order
  std::optional<MessageSpec> reply;  // what the node passes on instead of its input
};

struct FlowSpec {
  std::string name;
  std::vector<NodeSpec> nodes;  // the first is the input node
  std::vector<std::pair<size_t, size_t>> connections;  // node indexes, in order
  MessageSpec message;
};

struct BrokerSpec {
  std::string name = "BRK1";
  std::string executionGroup = "default";
  std::string queueManager = "QM1";
};

struct Scenario {
  std::string source;  // the file it came from
  std::string description;
  BrokerSpec broker;
  int threads = 1;
  long messages = 1;  // per thread; each message passes through every flow in order
  std::vector<FlowSpec> flows;
};

// Reads a scenario from JSON text; source names it in error messages.
Scenario parseScenario(const std::string& text, const std::string& source);
// Reads a scenario file.
Scenario loadScenario(const std::string& path);

// The template text with {run}, {thread} and {message} replaced.
std::string expand(const std::string& text, int thread, long message);

// What {run} stands for: fixed for this process and different from every other run on
// this host (the start time and the process id), so that identifiers made from it do
// not repeat when a scenario runs again.
const std::string& runTag();

}  // namespace brokersim
