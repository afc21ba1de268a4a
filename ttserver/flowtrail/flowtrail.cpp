// flowtrail: prints the stitched transactions of a tracking store as a tree. Reads
// the JSON answer of `ttserver query --json` (standard input or a file): each flow
// pass with its events and their identifiers, and the flows that link to it through
// a message id, a ZKMBID or an SFID.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tracking/event_types.h"
#include "tracking/value_text.h"

namespace {

using nlohmann::json;

// A string member as it is shown: the answer holds values as query renders them, and
// a string from elsewhere with control characters in it is shown in hexadecimal too.
std::string str(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? trelmon::tracking::valueText(it->get<std::string>()) : std::string();
}

std::string pairs(const json& list) {
  std::string out;
  if (!list.is_array()) return out;
  for (const json& p : list) {
    if (!out.empty()) out += ' ';
    out += str(p, "name") + "=" + str(p, "value");
  }
  return out;
}

struct Flow {
  std::string id;
  std::string name;
  std::string group;
  std::string firstTime;
  const json* events = nullptr;
};

int find(std::vector<int>& parent, int i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

void printFlow(const Flow& flow, const std::string& indent) {
  std::printf("%s%s  FlowID=%s  (group %s)\n", indent.c_str(), flow.name.c_str(),
              flow.id.c_str(), flow.group.c_str());
  for (const json& e : *flow.events) {
    const int type = e.value("type", -1);
    std::string time = str(e, "time");
    if (time.size() > 11) time = time.substr(11, 12);  // HH:MM:SS.mmm
    std::string ids = pairs(e.value("HorizontalStitchIDs", json::array()));
    const std::string link = str(e, "horizontalLinkId");
    if (!link.empty()) ids += (ids.empty() ? "" : " ") + link;
    std::printf("%s  %s  %-11s (type %d)%s%s\n", indent.c_str(), time.c_str(),
                trackingEventTypeLabel(type),
                type, ids.empty() ? "" : "  ", ids.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t show = 3;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--show" && i + 1 < argc) {
      show = static_cast<size_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--help" || arg == "-h" || (!arg.empty() && arg[0] == '-')) {
      std::fprintf(arg[0] == '-' && arg != "--help" && arg != "-h" ? stderr : stdout,
                   "usage: ttserver query --json | flowtrail [--show N]\n"
                   "       flowtrail [--show N] FILE\n"
                   "Prints N stitched transactions (flows linked by message id, ZKMBID or\n"
                   "SFID; one of each shape first), one pass of every flow that links to\n"
                   "no other, then the counts. Default N: 3.\n"
                   "It reads the whole query answer into memory, as the query builds it: for a\n"
                   "large store narrow the query (--since, --flow), and for a copy of every\n"
                   "event use `ttserver export --format jsonl`, which streams.\n");
      return arg == "--help" || arg == "-h" ? 0 : 2;
    } else {
      file = arg;
    }
  }
  json answer;
  try {
    if (file.empty()) {
      answer = json::parse(std::cin);
    } else {
      std::ifstream in(file);
      answer = json::parse(in);
    }
  } catch (const json::exception& e) {
    std::fprintf(stderr, "flowtrail: not a ttserver query answer: %s\n", e.what());
    return 1;
  }
  const json transactions = answer.value("transactions", json::array());
  const json links = answer.value("links", json::array());

  std::vector<Flow> flows;
  std::map<std::string, int> index;
  size_t events = 0;
  for (const json& t : transactions) {
    Flow flow;
    flow.id = str(t, "flowId");
    flow.name = str(t, "flowName");
    flow.group = str(t, "executionGroup");
    flow.events = &t.at("events");
    events += flow.events->size();
    if (!flow.events->empty()) flow.firstTime = str(flow.events->front(), "time");
    index[flow.id] = static_cast<int>(flows.size());
    flows.push_back(flow);
  }

  // Flows joined by links form one stitched transaction.
  std::vector<int> parent(flows.size());
  std::iota(parent.begin(), parent.end(), 0);
  std::map<int, std::vector<const json*>> incoming;  // links into a flow
  std::map<std::string, size_t> linkKinds;
  for (const json& l : links) {
    auto from = index.find(str(l, "from"));
    auto to = index.find(str(l, "to"));
    if (from == index.end() || to == index.end()) continue;
    parent[find(parent, from->second)] = find(parent, to->second);
    incoming[to->second].push_back(&l);
    ++linkKinds[str(l, "kind")];
  }
  std::map<int, std::vector<int>> groups;
  for (size_t i = 0; i < flows.size(); ++i) groups[find(parent, static_cast<int>(i))].push_back(static_cast<int>(i));
  std::vector<std::vector<int>> stitched;
  size_t single = 0;
  for (auto& g : groups) {
    if (g.second.size() < 2) {
      ++single;
      continue;
    }
    std::sort(g.second.begin(), g.second.end(), [&flows](int a, int b) {
      return flows[a].firstTime < flows[b].firstTime;
    });
    stitched.push_back(g.second);
  }
  std::sort(stitched.begin(), stitched.end(), [&flows](const auto& a, const auto& b) {
    return flows[a.front()].firstTime < flows[b.front()].firstTime;
  });

  // One of each shape (the flows it passes through) first, then the others in time order.
  std::vector<size_t> order;
  std::set<std::string> shapes;
  for (int round = 0; round < 2; ++round) {
    for (size_t s = 0; s < stitched.size(); ++s) {
      std::string shape;
      for (int f : stitched[s]) shape += flows[f].name + "/";
      if (round == 0 ? shapes.insert(shape).second
                     : std::find(order.begin(), order.end(), s) == order.end()) {
        order.push_back(s);
      }
    }
  }
  for (size_t n = 0; n < order.size() && n < show; ++n) {
    const std::vector<int>& group = stitched[order[n]];
    std::printf("Stitched transaction %zu: %zu flows\n", n + 1, group.size());
    for (int f : group) {
      std::string how;
      for (const json* l : incoming[f]) {
        auto from = index.find(str(*l, "from"));
        how += (how.empty() ? "" : ", ") + str(*l, "kind") + " " + str(*l, "value") + " from " +
               (from != index.end() ? flows[from->second].name : str(*l, "from"));
      }
      if (!how.empty()) std::printf("  <- linked by %s\n", how.c_str());
      printFlow(flows[f], "  ");
    }
    std::printf("\n");
  }
  // Flow passes that link to no other: one of each flow.
  std::set<std::string> names;
  bool heading = false;
  for (auto& g : groups) {
    if (g.second.size() != 1 || !names.insert(flows[g.second.front()].name).second) continue;
    if (!heading) std::printf("Flow passes linked to no other flow, one of each:\n");
    heading = true;
    printFlow(flows[g.second.front()], "  ");
  }
  if (heading) std::printf("\n");
  std::string kinds;
  for (const auto& k : linkKinds) {
    kinds += (kinds.empty() ? "" : ", ") + std::to_string(k.second) + " by " + k.first;
  }
  std::printf("Store: %zu flow passes, %zu events; %zu stitched transactions of two flows or "
              "more (%zu shown), %zu flow passes on their own; links: %s\n",
              flows.size(), events, stitched.size(), std::min(show, stitched.size()), single,
              kinds.empty() ? "none" : kinds.c_str());
  return 0;
}
