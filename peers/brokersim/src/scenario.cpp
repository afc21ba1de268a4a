// Reading scenario files (JSON) into the simulator's flow descriptions.
#include "scenario.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "catalogue.h"

namespace brokersim {

namespace {

using nlohmann::json;

// Every error message starts with a location such as "file: flows[0].nodes[2].type", built up by
// the callers.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ScenarioError(where + ": " + what);
}

// A JSON null counts as absent, so "key": null behaves like leaving the key out.
const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string text(const json& value, const std::string& where) {
  if (!value.is_string()) fail(where, "expected a string");
  return value.get<std::string>();
}

std::optional<std::string> optionalText(const json& object, const char* name,
                                        const std::string& where) {
  const json* value = member(object, name);
  if (value == nullptr) return std::nullopt;
  return text(*value, where + "." + name);
}

// Both bounds are inclusive. A non-integer, including 3.0, is rejected before the range check.
long integer(const json& value, const std::string& where, long low, long high) {
  if (!value.is_number_integer()) fail(where, "expected an integer");
  const long number = value.get<long>();
  if (number < low || number > high) {
    fail(where, "must lie between " + std::to_string(low) + " and " + std::to_string(high));
  }
  return number;
}

// Any key not listed is an error, so a misspelt key fails instead of being ignored. This also
// rejects any value that is not an object.
void checkKeys(const json& object, const std::string& where,
               std::initializer_list<const char*> known) {
  if (!object.is_object()) fail(where, "expected an object");
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool found = false;
    for (const char* name : known) found = found || it.key() == name;
    if (!found) fail(where, "unknown key \"" + it.key() + "\"");
  }
}

DestinationSpec destination(const json& value, const std::string& where) {
  checkKeys(value, where, {"queueName", "queueManagerName"});
  DestinationSpec spec;
  spec.queueName = optionalText(value, "queueName", where);
  spec.queueManagerName = optionalText(value, "queueManagerName", where);
  return spec;
}

MessageSpec message(const json& value, const std::string& where) {
  checkKeys(value, where, {"zkmd", "soapHeader", "body", "bodyDomain", "destinations",
                           "defaults"});
  MessageSpec spec;
  if (const json* zkmd = member(value, "zkmd")) {
    const std::string at = where + ".zkmd";
    // Only false turns the header off. Any other non-object, true included, fails in checkKeys.
    if (zkmd->is_boolean() && !zkmd->get<bool>()) {
      spec.hasZkmd = false;
    } else {
      checkKeys(*zkmd, at, {"msgId", "correlId", "putDate", "putTime", "replyToQ",
                            "replyToQMgr"});
      spec.msgId = optionalText(*zkmd, "msgId", at);
      spec.correlId = optionalText(*zkmd, "correlId", at);
      spec.putDate = optionalText(*zkmd, "putDate", at);
      spec.putTime = optionalText(*zkmd, "putTime", at);
      spec.replyToQ = optionalText(*zkmd, "replyToQ", at);
      spec.replyToQMgr = optionalText(*zkmd, "replyToQMgr", at);
      // The parsed values are thrown away. Only the three-field shape is checked here, not the
      // ranges of the numbers.
      int y, mo, d, h, mi;
      float s;
      if (spec.putDate && std::sscanf(spec.putDate->c_str(), "%d-%d-%d", &y, &mo, &d) != 3) {
        fail(at + ".putDate", "expected YYYY-MM-DD");
      }
      if (spec.putTime && std::sscanf(spec.putTime->c_str(), "%d:%d:%f", &h, &mi, &s) != 3) {
        fail(at + ".putTime", "expected HH:MM:SS.ss");
      }
    }
  }
  if (const json* soap = member(value, "soapHeader")) {
    const std::string at = where + ".soapHeader";
    checkKeys(*soap, at, {"sfid", "soCode", "hopCount"});
    SoapHeaderSpec header;
    // A missing sfid or soCode keeps the default from SoapHeaderSpec.
    if (const json* v = member(*soap, "sfid")) header.sfid = text(*v, at + ".sfid");
    if (const json* v = member(*soap, "soCode")) header.soCode = text(*v, at + ".soCode");
    if (const json* v = member(*soap, "hopCount")) {
      // The range of a signed 16-bit value, matching the two-byte field that soapHeaderText
      // writes.
      header.hopCount = static_cast<int>(integer(*v, at + ".hopCount", -32768, 32767));
    }
    spec.soapHeader = header;
  }
  if (const json* body = member(value, "body")) spec.body = text(*body, where + ".body");
  if (const json* domain = member(value, "bodyDomain")) {
    spec.bodyDomain = text(*domain, where + ".bodyDomain");
  }
  if (const json* list = member(value, "destinations")) {
    const std::string at = where + ".destinations";
    if (!list->is_array()) fail(at, "expected an array");
    // The list is present even when the array is empty, so buildMessage still creates the
    // Destination/ZK folders.
    spec.destinations.emplace();
    for (size_t i = 0; i < list->size(); ++i) {
      spec.destinations->push_back(destination((*list)[i], at + "[" + std::to_string(i) + "]"));
    }
  }
  if (const json* defaults = member(value, "defaults")) {
    spec.defaults = destination(*defaults, where + ".defaults");
  }
  return spec;
}

FlowSpec flow(const json& value, const std::string& where) {
  checkKeys(value, where, {"name", "nodes", "connections", "message"});
  FlowSpec spec;
  const json* name = member(value, "name");
  if (name == nullptr) fail(where, "a flow needs a \"name\"");
  spec.name = text(*name, where + ".name");
  const json* nodes = member(value, "nodes");
  if (nodes == nullptr || !nodes->is_array() || nodes->empty()) {
    fail(where, "a flow needs a non-empty array \"nodes\" (the first is the input node)");
  }
  // Maps each node name to its position, so connections given by name become the indexes that Flow
  // uses.
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < nodes->size(); ++i) {
    const std::string at = where + ".nodes[" + std::to_string(i) + "]";
    const json& n = (*nodes)[i];
    checkKeys(n, at, {"name", "type", "attributes", "reply"});
    NodeSpec node;
    const json* nodeName = member(n, "name");
    const json* type = member(n, "type");
    if (nodeName == nullptr || type == nullptr) fail(at, "a node needs \"name\" and \"type\"");
    node.name = text(*nodeName, at + ".name");
    node.type = text(*type, at + ".type");
    if (!knownNodeType(node.type)) {
      fail(at + ".type", "unknown node type \"" + node.type + "\"; the node types are " +
                             nodeTypeList() + " (see SCENARIOS.md)");
    }
    // A node name may appear only once per flow, since connections refer to nodes by name.
    if (!index.emplace(node.name, i).second) fail(at, "node \"" + node.name + "\" twice");
    if (const json* attributes = member(n, "attributes")) {
      if (!attributes->is_object()) fail(at + ".attributes", "expected an object");
      for (auto it = attributes->begin(); it != attributes->end(); ++it) {
        // Every attribute value must be a string. Attributes are kept in the order nlohmann::json
        // iterates the object, which for the default json type is sorted by key.
        node.attributes.emplace_back(it.key(), text(it.value(), at + ".attributes." + it.key()));
      }
      const json* mode = member(*attributes, "destinationMode");
      // get<std::string> cannot throw here, because the loop above already required every
      // attribute to be a string.
      if (mode != nullptr && !knownDestinationMode(mode->get<std::string>())) {
        fail(at + ".attributes.destinationMode",
             "unknown destination mode \"" + mode->get<std::string>() + "\"; the modes are " +
                 destinationModeList() + " (see SCENARIOS.md)");
      }
    }
    if (const json* reply = member(n, "reply")) node.reply = message(*reply, at + ".reply");
    spec.nodes.push_back(std::move(node));
  }
  if (const json* connections = member(value, "connections")) {
    if (!connections->is_array()) fail(where + ".connections", "expected an array");
    for (size_t i = 0; i < connections->size(); ++i) {
      const std::string at = where + ".connections[" + std::to_string(i) + "]";
      const json& c = (*connections)[i];
      if (!c.is_array() || c.size() != 2) fail(at, "expected [\"source\", \"target\"]");
      const std::string source = text(c[0], at + "[0]");
      const std::string target = text(c[1], at + "[1]");
      auto s = index.find(source);
      auto t = index.find(target);
      if (s == index.end()) fail(at, "unknown node \"" + source + "\"");
      if (t == index.end()) fail(at, "unknown node \"" + target + "\"");
      // The input node is entered only by Flow::run and never through a connection.
      if (t->second == 0) fail(at, "the input node cannot be a target");
      spec.connections.emplace_back(s->second, t->second);
    }
  }
  // A node reached twice on one path would loop for ever.
  std::vector<int> state(spec.nodes.size(), 0);
  // Depth-first search from node 0. State 0 is unvisited, 1 is on the current path and 2 is
  // finished. Reaching a state-1 node is a cycle: with a→b, b→c and c→b, visiting c finds b at 1
  // and fails. A finished node may be reached again, so two paths to one node are allowed.
  std::function<void(size_t)> visit = [&](size_t node) {
    state[node] = 1;
    for (const auto& c : spec.connections) {
      if (c.first != node) continue;
      if (state[c.second] == 1) fail(where + ".connections", "the connections form a loop");
      if (state[c.second] == 0) visit(c.second);
    }
    state[node] = 2;
  };
  // Nodes not reachable from node 0 are not searched. Flow::pass never reaches them either.
  visit(0);
  // Without "message", the flow uses a default MessageSpec.
  if (const json* m = member(value, "message")) spec.message = message(*m, where + ".message");
  return spec;
}

}  // namespace

Scenario parseScenario(const std::string& textIn, const std::string& source) {
  json document;
  try {
    // JSON syntax errors become ScenarioErrors prefixed with the source.
    document = json::parse(textIn);
  } catch (const json::parse_error& e) {
    fail(source, e.what());
  }
  Scenario scenario;
  scenario.source = source;
  checkKeys(document, source, {"description", "broker", "threads", "messages", "flows"});
  if (const json* d = member(document, "description")) {
    scenario.description = text(*d, source + ": description");
  }
  if (const json* broker = member(document, "broker")) {
    const std::string at = source + ": broker";
    checkKeys(*broker, at, {"name", "executionGroup", "queueManager"});
    // An error in a broker field names only "broker" as its location, not the key.
    if (const json* v = member(*broker, "name")) scenario.broker.name = text(*v, at);
    if (const json* v = member(*broker, "executionGroup")) {
      scenario.broker.executionGroup = text(*v, at);
    }
    if (const json* v = member(*broker, "queueManager")) scenario.broker.queueManager = text(*v, at);
  }
  if (const json* t = member(document, "threads")) {
    // Threads may be 1 to 256. Messages may be 0, which runs no messages.
    scenario.threads = static_cast<int>(integer(*t, source + ": threads", 1, 256));
  }
  if (const json* m = member(document, "messages")) {
    scenario.messages = integer(*m, source + ": messages", 0, 100000000L);
  }
  const json* flows = member(document, "flows");
  if (flows == nullptr || !flows->is_array() || flows->empty()) {
    fail(source, "a scenario needs a non-empty array \"flows\"");
  }
  for (size_t i = 0; i < flows->size(); ++i) {
    scenario.flows.push_back(flow((*flows)[i], source + ": flows[" + std::to_string(i) + "]"));
  }
  return scenario;
}

Scenario loadScenario(const std::string& path) {
  // Binary mode reads the bytes unchanged before they are handed to the JSON parser.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError(path + ": cannot open the file");
  std::ostringstream content;
  content << in.rdbuf();
  return parseScenario(content.str(), path);
}

namespace {

std::string base36(unsigned long long n) {
  std::string out;
  // The do-while makes 0 give "0". As another example, 100 gives 100 % 36 = 28 → 's', then 2 →
  // '2', for "2s".
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n != 0);
  return out;
}

}  // namespace

const std::string& runTag() {
  // A function-local static is initialised once per process, so every thread and message of a run
  // shares one tag made from the start time in seconds and the process id.
  static const std::string tag =
      base36(static_cast<unsigned long long>(std::time(nullptr))) + "." + base36(static_cast<unsigned long long>(::getpid()));
  return tag;
}

std::string expand(const std::string& textIn, int thread, long message) {
  // Text with no brace is returned unchanged without scanning.
  if (textIn.find('{') == std::string::npos) return textIn;
  std::string out;
  out.reserve(textIn.size() + 16);
  // Placeholders are replaced left to right, and any other brace is copied as it stands. For
  // example, "q.{thread}.{message}" with thread 2 and message 7 gives "q.2.7".
  for (size_t i = 0; i < textIn.size();) {
    if (textIn.compare(i, 5, "{run}") == 0) {
      out += runTag();
      i += 5;
    } else if (textIn.compare(i, 8, "{thread}") == 0) {
      out += std::to_string(thread);
      i += 8;
    } else if (textIn.compare(i, 9, "{message}") == 0) {
      out += std::to_string(message);
      i += 9;
    } else {
      out += textIn[i++];
    }
  }
  return out;
}

}  // namespace brokersim
