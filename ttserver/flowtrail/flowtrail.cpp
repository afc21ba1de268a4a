// flowtrail: prints the stitched transactions of a tracking store as a tree. Reads
// the JSON answer of `ttserver query --json` (standard input or a file): each flow
// pass with its events and their identifiers, and the flows that link to it through
// a message id, a ZKMBID or an SFID. It stitches as the server's viewer and export do
// (query/stitching.h), so the three agree; reading the answer rather than the store
// keeps it a filter that needs no access to the store itself.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "query/stitching.h"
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
  const json* events = nullptr;
};

// Milliseconds since 1970 of a time as the query writes it (2026-01-31T12:00:00.123456Z);
// none for anything else.
std::optional<double> millisOfText(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) !=
      6)
    return std::nullopt;
  std::tm tmv{};
  tmv.tm_year = year - 1900;
  tmv.tm_mon = month - 1;
  tmv.tm_mday = day;
  tmv.tm_hour = hour;
  tmv.tm_min = minute;
  tmv.tm_sec = second;
  double ms = static_cast<double>(timegm(&tmv)) * 1000.0;
  size_t i = static_cast<size_t>(used);
  if (i < text.size() && text[i] == '.') {
    double scale = 100.0;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10) ms += (text[i] - '0') * scale;
  }
  return ms;
}

// A flow's span: the transaction's first and last time, or else its events' times.
trelmon::tt::FlowSpan spanOf(const Flow& flow, const json& transaction) {
  trelmon::tt::FlowSpan span{flow.id, millisOfText(str(transaction, "first")), millisOfText(str(transaction, "last"))};
  if ((!span.firstMs || !span.lastMs) && !flow.events->empty()) {
    span.firstMs = millisOfText(str(flow.events->front(), "time"));
    span.lastMs = millisOfText(str(flow.events->back(), "time"));
  }
  return span;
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
  trelmon::tt::StitchRules rules;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--show" && i + 1 < argc) {
      show = static_cast<size_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--stitch-window" && i + 1 < argc) {
      if (!trelmon::tt::parseStitchWindow(argv[++i], rules.windowSeconds)) {
        std::fprintf(stderr, "flowtrail: bad stitch window '%s' (seconds, 0 to %u)\n", argv[i],
                     trelmon::tt::kMaxStitchWindowSeconds);
        return 2;
      }
    } else if (arg == "--help" || arg == "-h" || (!arg.empty() && arg[0] == '-')) {
      std::fprintf(arg[0] == '-' && arg != "--help" && arg != "-h" ? stderr : stdout,
                   "usage: ttserver query --json | flowtrail [--show N] [--stitch-window SECONDS]\n"
                   "       flowtrail [--show N] [--stitch-window SECONDS] FILE\n"
                   "Prints N stitched transactions (flows linked by message id, ZKMBID or\n"
                   "SFID; one of each shape first), one pass of every flow that links to\n"
                   "no other, then the counts. Default N: 3.\n"
                   "Two flows join only when they lie within the stitch window of each other\n"
                   "(default 60 seconds, as ttserver's viewer and export), and a stitched\n"
                   "transaction holds at most 32 flows.\n"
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
  std::vector<trelmon::tt::FlowSpan> spans;
  std::map<std::string, int> index;
  size_t events = 0;
  for (const json& t : transactions) {
    Flow flow;
    flow.id = str(t, "flowId");
    flow.name = str(t, "flowName");
    flow.group = str(t, "executionGroup");
    flow.events = &t.at("events");
    events += flow.events->size();
    index[flow.id] = static_cast<int>(flows.size());
    spans.push_back(spanOf(flow, t));
    flows.push_back(flow);
  }
  std::vector<trelmon::tt::Link> storeLinks;
  for (const json& l : links) storeLinks.push_back({str(l, "kind"), str(l, "value"), str(l, "from"), str(l, "to")});

  // Stitched transactions of two flows or more, and the flows on their own.
  std::vector<trelmon::tt::StitchedTransaction> stitched;
  std::vector<int> single;
  std::map<int, std::vector<const trelmon::tt::Link*>> incoming;  // the links that joined a flow
  std::map<std::string, size_t> linkKinds;
  for (trelmon::tt::StitchedTransaction& t : trelmon::tt::stitchAll(std::move(spans), storeLinks, rules)) {
    if (t.flowIds.size() < 2) {
      single.push_back(index.at(t.flowIds.front()));
      continue;
    }
    stitched.push_back(std::move(t));
  }
  for (const trelmon::tt::StitchedTransaction& t : stitched) {
    for (const trelmon::tt::Link& l : t.links) {
      incoming[index.at(l.toFlow)].push_back(&l);
      ++linkKinds[l.kind];
    }
  }

  // One of each shape (the flows it passes through) first, then the others in time order.
  std::vector<size_t> order;
  std::set<std::string> shapes;
  for (int round = 0; round < 2; ++round) {
    for (size_t s = 0; s < stitched.size(); ++s) {
      std::string shape;
      for (const std::string& f : stitched[s].flowIds) shape += flows[index.at(f)].name + "/";
      if (round == 0 ? shapes.insert(shape).second
                     : std::find(order.begin(), order.end(), s) == order.end()) {
        order.push_back(s);
      }
    }
  }
  for (size_t n = 0; n < order.size() && n < show; ++n) {
    const trelmon::tt::StitchedTransaction& group = stitched[order[n]];
    std::printf("Stitched transaction %zu: %zu flows%s\n", n + 1, group.flowIds.size(),
                group.truncated ? " (the most one holds; further linked flows are shown apart)" : "");
    for (const std::string& id : group.flowIds) {
      const int f = index.at(id);
      std::string how;
      for (const trelmon::tt::Link* l : incoming[f])
        how += (how.empty() ? "" : ", ") + l->kind + " " + l->value + " from " + flows[index.at(l->fromFlow)].name;
      if (!how.empty()) std::printf("  <- linked by %s\n", how.c_str());
      printFlow(flows[f], "  ");
    }
    std::printf("\n");
  }
  // Flow passes that link to no other: one of each flow.
  std::set<std::string> names;
  bool heading = false;
  for (int f : single) {
    if (!names.insert(flows[f].name).second) continue;
    if (!heading) std::printf("Flow passes linked to no other flow, one of each:\n");
    heading = true;
    printFlow(flows[f], "  ");
  }
  if (heading) std::printf("\n");
  std::string kinds;
  for (const auto& k : linkKinds) {
    kinds += (kinds.empty() ? "" : ", ") + std::to_string(k.second) + " by " + k.first;
  }
  std::printf("Store: %zu flow passes, %zu events; %zu stitched transactions of two flows or "
              "more (%zu shown), %zu flow passes on their own; links: %s\n",
              flows.size(), events, stitched.size(), std::min(show, stitched.size()), single.size(),
              kinds.empty() ? "none" : kinds.c_str());
  return 0;
}
