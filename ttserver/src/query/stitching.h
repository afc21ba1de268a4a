// Which flows form one stitched transaction. Every reader (the viewer's path, the
// OTLP export, flowtrail) stitches here, so that they agree on one rule and one limit:
// two flows join through a link (an identifier they share) only when they lie within
// a time window of each other, and one stitched transaction holds a bounded number of
// flows. Identifiers reused hours apart therefore never chain unrelated transactions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ttstore/store.h"

namespace trelmon::tt {

constexpr uint32_t kDefaultStitchWindowSeconds = 60;
constexpr uint32_t kMaxStitchWindowSeconds = 7 * 24 * 3600;
constexpr size_t kMaxStitchedFlows = 32;

struct StitchRules {
  // Two flows join only when the gap between their spans (first to last event) is at
  // most this; overlapping spans have no gap.
  uint32_t windowSeconds = kDefaultStitchWindowSeconds;
  // Flows one stitched transaction holds at most; the rest are left to others.
  size_t maxFlows = kMaxStitchedFlows;
};

// A flow as stitching sees it: its id and the span of its events, in milliseconds
// since 1970. A flow whose time is unknown has no span and joins no other flow.
struct FlowSpan {
  std::string flowId;
  std::optional<double> firstMs, lastMs;
};

// The span of a stored transaction.
FlowSpan spanOf(const TransactionSummary& summary);

struct StitchedTransaction {
  std::vector<std::string> flowIds;  // earliest first (by first event, then flow id)
  std::vector<Link> links;           // the links that join them, each once
  bool truncated = false;            // a flow within the rule was left out by the limit
};

// Where stitching reads flows and their links: the store, or what a reader holds.
class StitchSource {
 public:
  virtual ~StitchSource() = default;
  // The flow's span; none when there is no such flow.
  virtual std::optional<FlowSpan> span(const std::string& flowId) = 0;
  // Every link that touches the flow, in a stable order.
  virtual std::vector<Link> linksOf(const std::string& flowId) = 0;
};

// A window given as text (--stitch-window): whole seconds, from 0 (only overlapping
// flows join) to kMaxStitchWindowSeconds. False for anything else.
bool parseStitchWindow(const std::string& text, uint32_t& seconds);

// True when the rules let a link join flows a and b.
bool withinWindow(const FlowSpan& a, const FlowSpan& b, const StitchRules& rules);

// The stitched transaction that holds start, followed link by link breadth-first (so a
// transaction over the limit keeps the flows nearest to start). None when the source
// has no flow start.
std::optional<StitchedTransaction> stitchFrom(StitchSource& source, const std::string& start,
                                              const StitchRules& rules);

// Every flow in exactly one stitched transaction, earliest first. Each is followed from
// its earliest flow; flows left out of one by the limit begin another.
std::vector<StitchedTransaction> stitchAll(std::vector<FlowSpan> flows, const std::vector<Link>& links,
                                           const StitchRules& rules);

}  // namespace trelmon::tt
