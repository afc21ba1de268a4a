// The simulated broker's flows and run loop over corbel's in-memory broker.
#include "model.h"

#include <sys/resource.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace brokersim {

// ---- Exits ----------------------------------------------------------------------

Exits Exits::registered() {
  // Only registered exits whose function table begins with the expected four-byte eyecatcher are
  // kept. Any other table is skipped without a message, so its callbacks are never called.
  Exits exits;
  for (const corbel::RegisteredExit& exit : corbel::userExits()) {
    if (std::memcmp(exit.table.eyecatcher, USER_EXIT_TABLE_EYECATCHER, 4) != 0) continue;
    exits.exits_.push_back(exit);
  }
  return exits;
}

void Exits::input(BrokerMessage* message, BrokerMessage* localEnvironment,
                  BrokerNode* node) const {
  // Exits are called in the order corbel::userExits returned them.
  for (const auto& e : exits_) {
    // Each callback in the table is optional. A null pointer means that exit gets no call for this
    // event.
    if (e.table.inputMessage) {
      // In this simulator the three arguments after the local environment are always null, null
      // and 0.
      e.table.inputMessage(e.context, message, localEnvironment, nullptr, nullptr, 0, node);
    }
  }
}

void Exits::propagated(BrokerMessage* message, BrokerMessage* localEnvironment,
                       BrokerConnection* connection) const {
  for (const auto& e : exits_) {
    if (e.table.propagatedMessage) {
      e.table.propagatedMessage(e.context, message, localEnvironment, nullptr, nullptr,
                                connection);
    }
  }
}

void Exits::completed(BrokerMessage* message, BrokerMessage* localEnvironment,
                      BrokerConnection* connection) const {
  for (const auto& e : exits_) {
    if (e.table.nodeCompletion) {
      e.table.nodeCompletion(e.context, message, localEnvironment, nullptr, nullptr, connection,
                             0);
    }
  }
}

// Called once per message per flow, after the whole depth-first pass has returned.
void Exits::transaction(BrokerNode* inputNode) const {
  for (const auto& e : exits_) {
    // Event 1 (end of the pass), state 0 (committed).
    if (e.table.transactionEvent) e.table.transactionEvent(e.context, inputNode, 1, 0);
  }
}

// ---- Messages -------------------------------------------------------------------

BuiltMessage::~BuiltMessage() {
  // Either pointer may still be null if building stopped early, so each one is checked before it
  // is destroyed.
  if (message != nullptr) corbel::destroyMessage(message);
  if (localEnvironment != nullptr) corbel::destroyMessage(localEnvironment);
}

std::string soapHeaderText(const SoapHeaderSpec& header) {
  // Record: 4 bytes not interpreted, then length-prefixed SFID and SO code (16-bit
  // big-endian lengths) and the signed 16-bit hop count.
  std::string record(4, '\0');
  // Writes a length or count as two bytes, high byte first. For example, 300 becomes 0x01 then
  // 0x2C.
  auto put16 = [&record](unsigned value) {
    record += static_cast<char>((value >> 8) & 0xFF);
    record += static_cast<char>(value & 0xFF);
  };
  put16(static_cast<unsigned>(header.sfid.size()));
  record += header.sfid;
  put16(static_cast<unsigned>(header.soCode.size()));
  record += header.soCode;
  // The cast to uint16_t keeps negative hop counts in two bytes. For example, -1 becomes 0xFFFF.
  put16(static_cast<unsigned>(static_cast<uint16_t>(header.hopCount)));
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Standard Base64 over 3-byte groups. With a 2-byte sfid and a 1-byte soCode, the record is
  // 4+2+2+2+1+2 = 13 bytes. That gives five groups, and the last group holds one byte, so the
  // output is 20 characters ending in "==".
  for (size_t i = 0; i < record.size(); i += 3) {
    // n is 1 to 3. Bytes beyond the end of the record are taken as zero in the loop below.
    const size_t n = std::min<size_t>(3, record.size() - i);
    unsigned bits = 0;
    for (size_t k = 0; k < 3; ++k) {
      bits = (bits << 8) | (k < n ? static_cast<unsigned char>(record[i + k]) : 0u);
    }
    out += kAlphabet[(bits >> 18) & 63];
    out += kAlphabet[(bits >> 12) & 63];
    // A group with fewer than three real bytes pads the positions that have no data with '='
    // instead of an alphabet character.
    out += n > 1 ? kAlphabet[(bits >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[bits & 63] : '=';
  }
  return out;
}

namespace {

std::vector<uint8_t> bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

void addDestination(BrokerElement* parent, const char* name, const DestinationSpec& d,
                    int thread, long message) {
  BrokerElement* folder = corbel::addFolder(parent, name);
  // Only the names the template gives are added. A destination with neither name still creates an
  // empty folder.
  if (d.queueName) corbel::addCharacter(folder, "queueName", expand(*d.queueName, thread, message));
  if (d.queueManagerName) {
    corbel::addCharacter(folder, "queueManagerName", expand(*d.queueManagerName, thread, message));
  }
}

}  // namespace

std::unique_ptr<BuiltMessage> buildMessage(const MessageSpec& spec, int thread, long message) {
  corbel::MessageFields fields;
  fields.messageType = "";
  fields.hasZkmd = spec.hasZkmd;
  // Each optional MQMD-like field is marked present only when the template has it. Placeholders
  // are expanded per thread and message, so ids can differ on every message.
  if (spec.msgId) {
    fields.hasMsgId = true;
    fields.msgId = bytes(expand(*spec.msgId, thread, message));
  }
  if (spec.correlId) {
    fields.hasCorrelId = true;
    fields.correlId = bytes(expand(*spec.correlId, thread, message));
  }
  if (spec.putDate) {
    fields.hasPutDate = true;
    // The date and time formats were already checked when the scenario was loaded, in message()
    // below.
    std::sscanf(spec.putDate->c_str(), "%d-%d-%d", &fields.putDate.year, &fields.putDate.month,
                &fields.putDate.day);
  }
  if (spec.putTime) {
    fields.hasPutTime = true;
    std::sscanf(spec.putTime->c_str(), "%d:%d:%f", &fields.putTime.hour, &fields.putTime.minute,
                &fields.putTime.seconds);
  }
  if (spec.replyToQ) {
    fields.hasReplyToQ = true;
    fields.replyToQ = expand(*spec.replyToQ, thread, message);
  }
  if (spec.replyToQMgr) {
    fields.hasReplyToQMgr = true;
    fields.replyToQMgr = expand(*spec.replyToQMgr, thread, message);
  }
  fields.bodyDomain = spec.bodyDomain;
  auto built = std::make_unique<BuiltMessage>();
  BrokerElement* body = nullptr;
  // corbel returns the body element through the out-parameter. The XML is then added under it.
  built->message = corbel::buildMessage(fields, &body);
  std::string xml;
  if (spec.soapHeader) {
    SoapHeaderSpec header = *spec.soapHeader;
    header.sfid = expand(header.sfid, thread, message);
    header.soCode = expand(header.soCode, thread, message);
    xml = "<Envelope><Header><VH3SoapHeaderV2>" + soapHeaderText(header) +
          "</VH3SoapHeaderV2></Header><Body>" + expand(spec.body, thread, message) +
          "</Body></Envelope>";
  } else {
    xml = expand(spec.body, thread, message);
  }
  // An empty text leaves the body element empty.
  if (!xml.empty() && corbel::addXml(body, xml) == nullptr) {
    // Not well-formed XML: the body carries the text as it is.
    corbel::addRawXml(body, xml);
  }
  // The local environment is created for every message, with or without destinations.
  built->localEnvironment = corbel::createLocalEnvironment();
  // The Destination/ZK folders exist only when the template has destinations or defaults. Defaults
  // is added first, then one DestinationData folder per destination, in list order.
  if (spec.destinations || spec.defaults) {
    BrokerElement* zk = corbel::addFolder(
        corbel::addFolder(corbel::rootOf(built->localEnvironment), "Destination"), "ZK");
    if (spec.defaults) addDestination(zk, "Defaults", *spec.defaults, thread, message);
    if (spec.destinations) {
      for (const auto& d : *spec.destinations) {
        addDestination(zk, "DestinationData", d, thread, message);
      }
    }
  }
  return built;
}

// ---- Flows ----------------------------------------------------------------------

Flow::Flow(const FlowSpec& spec) : spec_(spec) {
  // nodes_[i] matches spec_.nodes[i], and connections_[i] matches spec_.connections[i]. pass
  // relies on this to map spec indexes onto corbel objects.
  for (const NodeSpec& n : spec_.nodes) {
    BrokerNode* node = corbel::createNode(spec_.name, n.name, n.type);
    for (const auto& a : n.attributes) corbel::setAttribute(node, a.first, a.second);
    nodes_.push_back(node);
  }
  for (const auto& c : spec_.connections) {
    connections_.push_back(corbel::createConnection(nodes_[c.first], nodes_[c.second]));
  }
}

Flow::~Flow() {
  // Connections are destroyed before the nodes they link.
  for (BrokerConnection* c : connections_) corbel::destroyConnection(c);
  for (BrokerNode* n : nodes_) corbel::destroyNode(n);
}

// Recursive. The scenario loader rejects loops, so recursion ends. A node reachable along two
// paths is entered once per path.
void Flow::pass(const Exits& exits, size_t node, BrokerMessage* message,
                BrokerMessage* localEnvironment, int thread, long number) const {
  // Scans every connection for each node, so children are visited in the order the file lists
  // connections.
  for (size_t i = 0; i < spec_.connections.size(); ++i) {
    if (spec_.connections[i].first != node) continue;
    const size_t target = spec_.connections[i].second;
    exits.propagated(message, localEnvironment, connections_[i]);
    // A request or get node passes on what it obtained, and its completion sees it.
    std::unique_ptr<BuiltMessage> obtained;
    BrokerMessage* targetMessage = message;
    // obtained keeps the reply message alive until its completion callback has run. It is
    // destroyed at the end of this iteration, while the local environment is shared by the whole
    // pass.
    if (spec_.nodes[target].reply) {
      obtained = buildMessage(*spec_.nodes[target].reply, thread, number);
      targetMessage = obtained->message;
    }
    pass(exits, target, targetMessage, localEnvironment, thread, number);
    exits.completed(targetMessage, localEnvironment, connections_[i]);
  }
}

void Flow::run(const Exits& exits, int thread, long message) const {
  // in owns the input message until run returns, after the transaction event.
  std::unique_ptr<BuiltMessage> in = buildMessage(spec_.message, thread, message);
  // Node 0 is the input node. The loader guarantees that at least one node exists and that node 0
  // is never a target.
  exits.input(in->message, in->localEnvironment, nodes_[0]);
  pass(exits, 0, in->message, in->localEnvironment, thread, message);
  exits.transaction(nodes_[0]);
}

// ---- Model and run --------------------------------------------------------------

Model::Model(const Scenario& scenario) : scenario_(scenario) {
  // Flows are built once and only read through const methods by all worker threads.
  for (const FlowSpec& f : scenario_.flows) flows_.push_back(std::make_unique<Flow>(f));
}

void Model::runThread(const Exits& exits, int thread, long messages) const {
  // m is the value substituted for {message}. Every thread numbers its messages from 0, so only
  // {thread} tells threads apart.
  for (long m = 0; m < messages; ++m) {
    for (const auto& flow : flows_) flow->run(exits, thread, m);
  }
}

namespace {

// User plus system time of the whole process. For example, 1 s 600000 µs user plus 0 s 500000 µs
// system gives 1 + 1.1 = 2.1 seconds.
double cpuSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

RunResult run(const Model& model, const Exits& exits, int threads, long messages) {
  RunResult result;
  const double cpu0 = cpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  // Each worker writes only its own slot, so no lock is needed. The slots are read only after
  // every join.
  std::vector<double> brokerCpu(static_cast<size_t>(threads), 0.0);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&model, &exits, &brokerCpu, t, messages] {
      model.runThread(exits, t, messages);
      struct timespec used {};
      // Read as the worker's last step, so it covers all CPU the thread used, including every exit
      // callback.
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
      brokerCpu[static_cast<size_t>(t)] =
          static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    });
  }
  for (auto& w : workers) w.join();
  for (double c : brokerCpu) result.brokerCpuSeconds += c;
  result.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  // Includes thread creation and joining as well as the workers' own time.
  result.cpuSeconds = cpuSeconds() - cpu0;
  // For example, 4 threads × 1000 messages × 3 flows gives 12000.
  result.messages = static_cast<long>(threads) * messages *
                    static_cast<long>(model.flows().size());
  return result;
}

}  // namespace brokersim
