// The simulated broker: flows of a scenario built in corbel's in-memory broker,
// messages passed through them on threads, and the user exits called at the four
// points of every message.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corbel/control.h"
#include "scenario.h"

namespace brokersim {

// The callbacks of every user exit registered with corbel, as the broker calls
// them. The list is taken once (registration happens at initialisation).
class Exits {
 public:
  // The exits registered right now, with a valid function table.
  static Exits registered();
  Exits() = default;

  size_t size() const { return exits_.size(); }
  void input(BrokerMessage* message, BrokerMessage* localEnvironment, BrokerNode* node) const;
  void propagated(BrokerMessage* message, BrokerMessage* localEnvironment,
                  BrokerConnection* connection) const;
  void completed(BrokerMessage* message, BrokerMessage* localEnvironment,
                 BrokerConnection* connection) const;
  void transaction(BrokerNode* inputNode) const;

 private:
  std::vector<corbel::RegisteredExit> exits_;
};

// A message built in corbel; destroyed with its local environment.
struct BuiltMessage {
  BrokerMessage* message = nullptr;
  BrokerMessage* localEnvironment = nullptr;
  BuiltMessage() = default;
  BuiltMessage(const BuiltMessage&) = delete;
  BuiltMessage& operator=(const BuiltMessage&) = delete;
  ~BuiltMessage();
};

// The message of a template for one thread and message number.
std::unique_ptr<BuiltMessage> buildMessage(const MessageSpec& spec, int thread, long message);
// The Base64 text of a SOAP tracking header record.
std::string soapHeaderText(const SoapHeaderSpec& header);

// One flow of a scenario as nodes and connections in corbel.
class Flow {
 public:
  explicit Flow(const FlowSpec& spec);
  ~Flow();
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  const FlowSpec& spec() const { return spec_; }
  BrokerNode* node(size_t index) const { return nodes_[index]; }
  BrokerConnection* connection(size_t index) const { return connections_[index]; }

  // Passes one message through the flow on the calling thread: input callback at
  // the first node, then depth first along the connections in file order (a
  // propagation before the target node runs, its completion after), then the
  // transaction event. A node with a reply template passes that message on.
  void run(const Exits& exits, int thread, long message) const;

 private:
  // node passes message on along each of its connections.
  void pass(const Exits& exits, size_t node, BrokerMessage* message,
            BrokerMessage* localEnvironment, int thread, long number) const;

  FlowSpec spec_;
  std::vector<BrokerNode*> nodes_;
  std::vector<BrokerConnection*> connections_;
};

// All flows of a scenario.
class Model {
 public:
  explicit Model(const Scenario& scenario);
  const Scenario& scenario() const { return scenario_; }
  const std::vector<std::unique_ptr<Flow>>& flows() const { return flows_; }

  // Each message of one thread passes through every flow in order.
  void runThread(const Exits& exits, int thread, long messages) const;

 private:
  Scenario scenario_;
  std::vector<std::unique_ptr<Flow>> flows_;
};

struct RunResult {
  long messages = 0;       // messages passed through a flow (a message per flow counts once)
  double wallSeconds = 0;
  double cpuSeconds = 0;   // user + system time of the whole process during the run
  double brokerCpuSeconds = 0;  // of the broker threads alone (what the callbacks cost them)
};

// Runs threads x messages of the model and measures it.
RunResult run(const Model& model, const Exits& exits, int threads, long messages);

}  // namespace brokersim
