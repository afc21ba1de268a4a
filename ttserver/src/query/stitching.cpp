// Stitching: one breadth-first walk over links, used for one flow and for a whole store.
#include "query/stitching.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <tuple>

namespace trelmon::tt {

namespace {

double millisSince1970(uint32_t seconds, uint32_t fraction) {
  return static_cast<double>(seconds) * 1000.0 + static_cast<double>(fraction) * 1000.0 / 4294967296.0;
}

// Flows with a known time first, earliest first; ties (and unknown times) by flow id.
bool earlier(const FlowSpan& a, const FlowSpan& b) {
  // Flows with a known time sort before flows without one, then by time, then by flowId.
  if (a.firstMs.has_value() != b.firstMs.has_value()) return a.firstMs.has_value();
  if (a.firstMs && *a.firstMs != *b.firstMs) return *a.firstMs < *b.firstMs;
  return a.flowId < b.flowId;
}

using FlowTest = std::function<bool(const std::string&)>;

// The walk from start. takenElsewhere names flows that already belong to another
// stitched transaction (a whole-store stitch hands each flow out once).
StitchedTransaction follow(StitchSource& source, const FlowSpan& start, const StitchRules& rules,
                           const FlowTest& takenElsewhere) {
  // Breadth-first walk: members maps each reached flow id to its span, and queue holds the flows
  // whose links are still to be read. seenLinks keys each link by kind, value and both ends, so a
  // link met from both of its flows is kept once.
  StitchedTransaction out;
  std::map<std::string, FlowSpan> members{{start.flowId, start}};
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seenLinks;
  std::deque<std::string> queue{start.flowId};
  while (!queue.empty()) {
    const FlowSpan here = members.at(queue.front());
    queue.pop_front();
    for (Link& link : source.linksOf(here.flowId)) {
      const std::string otherId = link.fromFlow == here.flowId ? link.toFlow : link.fromFlow;
      // Self-links are skipped.
      if (otherId == here.flowId) continue;
      auto member = members.find(otherId);
      if (member == members.end()) {
        std::optional<FlowSpan> other = source.span(otherId);
        // A flow with no known span, or outside the window of the flow it was reached from, is
        // passed over without setting truncated.
        if (!other || !withinWindow(here, *other, rules)) continue;
        // The start counts toward maxFlows. For example, with maxFlows 3, the start and two more
        // flows are taken, and a fourth candidate sets truncated.
        if (members.size() >= rules.maxFlows || (takenElsewhere && takenElsewhere(otherId))) {
          out.truncated = true;
          continue;
        }
        members.emplace(otherId, std::move(*other));
        queue.push_back(otherId);
      } else if (!withinWindow(here, member->second, rules)) {
        continue;
      }
      if (seenLinks.insert({link.kind, link.value, link.fromFlow, link.toFlow}).second)
        out.links.push_back(std::move(link));
    }
  }
  // The result lists flow ids ordered by earlier(), not in the order the walk reached them.
  std::vector<const FlowSpan*> ordered;
  for (const auto& entry : members) ordered.push_back(&entry.second);
  std::sort(ordered.begin(), ordered.end(), [](const FlowSpan* a, const FlowSpan* b) { return earlier(*a, *b); });
  for (const FlowSpan* f : ordered) out.flowIds.push_back(f->flowId);
  return out;
}

// Flows and links held in memory, each link listed under both of its flows.
class HeldFlows : public StitchSource {
 public:
  // Keeps references to the caller's vectors, which must outlive this object. emplace keeps the
  // first flow of a repeated id. Links with an end outside flows are ignored, and a self-link is
  // listed once.
  HeldFlows(const std::vector<FlowSpan>& flows, const std::vector<Link>& links) : links_(links) {
    for (size_t i = 0; i < flows.size(); ++i) index_.emplace(flows[i].flowId, &flows[i]);
    for (size_t i = 0; i < links.size(); ++i) {
      if (index_.count(links[i].fromFlow) == 0 || index_.count(links[i].toFlow) == 0) continue;
      touching_[links[i].fromFlow].push_back(i);
      if (links[i].toFlow != links[i].fromFlow) touching_[links[i].toFlow].push_back(i);
    }
  }
  // Returns a copy of the span.
  std::optional<FlowSpan> span(const std::string& flowId) override {
    auto it = index_.find(flowId);
    if (it == index_.end()) return std::nullopt;
    return *it->second;
  }
  std::vector<Link> linksOf(const std::string& flowId) override {
    std::vector<Link> out;
    auto it = touching_.find(flowId);
    if (it != touching_.end())
      for (size_t i : it->second) out.push_back(links_[i]);
    return out;
  }

 private:
  const std::vector<Link>& links_;
  std::map<std::string, const FlowSpan*> index_;  // the first flow of each id
  std::map<std::string, std::vector<size_t>> touching_;
};

}  // namespace

FlowSpan spanOf(const TransactionSummary& s) {
  // Both times are always set, so the span works with withinWindow.
  return FlowSpan{s.flowId, millisSince1970(s.firstSeconds, s.firstFraction),
                  millisSince1970(s.lastSeconds, s.lastFraction)};
}

bool parseStitchWindow(const std::string& text, uint32_t& seconds) {
  // Only 1 to 7 digits are accepted, so stoul cannot see a sign or overflow. For example, "90"
  // sets 90, while "", "-1" and "1e3" are refused. On refusal, seconds is left unchanged.
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long n = std::stoul(text);
  if (n > kMaxStitchWindowSeconds) return false;
  seconds = static_cast<uint32_t>(n);
  return true;
}

bool withinWindow(const FlowSpan& a, const FlowSpan& b, const StitchRules& rules) {
  if (!a.firstMs || !a.lastMs || !b.firstMs || !b.lastMs) return false;
  // The gap is the later start minus the earlier end, and it is negative when the spans overlap.
  // For example, 0–1000 ms and 4000–5000 ms give 3000 ms, which a 3-second window accepts. Any
  // unknown time gives false.
  const double gap = std::max(*a.firstMs, *b.firstMs) - std::min(*a.lastMs, *b.lastMs);
  return gap <= static_cast<double>(rules.windowSeconds) * 1000.0;
}

std::optional<StitchedTransaction> stitchFrom(StitchSource& source, const std::string& start,
                                              const StitchRules& rules) {
  // An unknown start gives no answer. A single-flow stitch passes no takenElsewhere test.
  std::optional<FlowSpan> first = source.span(start);
  if (!first) return std::nullopt;
  return follow(source, *first, rules, nullptr);
}

std::vector<StitchedTransaction> stitchAll(std::vector<FlowSpan> flows, const std::vector<Link>& links,
                                           const StitchRules& rules) {
  // Flows are sorted earliest first, and the stable sort keeps repeated ids in their input order.
  // Each flow not yet taken starts a walk, and every flow a walk reaches becomes taken, so each
  // flow id appears in one transaction.
  std::stable_sort(flows.begin(), flows.end(), earlier);
  HeldFlows held(flows, links);
  std::set<std::string> taken;
  std::vector<StitchedTransaction> out;
  for (const FlowSpan& flow : flows) {
    // A flow already taken by an earlier walk, or a repeated id, starts no walk.
    if (!taken.insert(flow.flowId).second) continue;
    StitchedTransaction t =
        follow(held, flow, rules, [&taken](const std::string& id) { return taken.count(id) != 0; });
    for (const std::string& id : t.flowIds) taken.insert(id);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace trelmon::tt
