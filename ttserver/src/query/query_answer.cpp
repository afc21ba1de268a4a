// Rendering of query answers.
#include "query/query_answer.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "tracking/event_types.h"
#include "tracking/value_text.h"

namespace trelmon::tt {

// Pointers to members of Event let the text and JSON renderings loop over the same five lists in
// the same order.
const NamedList kEventLists[5] = {
    {"TransactionData", &Event::transactionData},
    {"HorizontalStitchIDs", &Event::horizontalStitchIds},
    {"VerticalStitchIDs", &Event::verticalStitchIds},
    {"HorizontalContext", &Event::horizontalContext},
    {"VerticalContext", &Event::verticalContext},
};

// gmtime_r gives UTC fields. The microseconds are fraction*10^6 shifted right by 32, truncated.
// For example, a fraction of 2^31 gives 500000. The product is taken in 64 bits, because it
// exceeds 32 bits for most fractions.
std::string timeText(uint32_t seconds, uint32_t fraction) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tmv {};
  gmtime_r(&t, &tmv);
  char buf[64];
  unsigned micros = static_cast<unsigned>((static_cast<uint64_t>(fraction) * 1000000u) >> 32);
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", tmv.tm_year + 1900, tmv.tm_mon + 1,
                tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, micros);
  return buf;
}

namespace {

// Same conversion as startMs: one second is 2^32 units of the fraction.
double millisOf(uint32_t seconds, uint32_t fraction) {
  return static_cast<double>(seconds) * 1000.0 + static_cast<double>(fraction) * 1000.0 / 4294967296.0;
}


// Keeps the list's order, with each entry rendered as a name/value object.
nlohmann::json listJson(const ValueList& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const Value& v : list) out.push_back({{"name", renderValue(v.name)}, {"value", renderValue(v.bytes)}});
  return out;
}

}  // namespace

std::string renderValue(const std::string& bytes) { return tracking::valueText(bytes); }

std::string typeText(int32_t type) {
  // Joins the type's label with its number in parentheses.
  return std::string(trackingEventTypeLabel(type)) + " (type " + std::to_string(type) + ")";
}

// durationMs here is the plain difference of the two millisecond values.
nlohmann::json summaryJson(const TransactionSummary& s) {
  double first = millisOf(s.firstSeconds, s.firstFraction), last = millisOf(s.lastSeconds, s.lastFraction);
  return {{"flowId", renderValue(s.flowId)},
          {"flowName", renderValue(s.flowName)},
          {"executionGroup", renderValue(s.executionGroup)},
          {"server", renderValue(s.server)},
          {"component", renderValue(s.component)},
          {"queueManager", renderValue(s.queueManager)},
          {"start", timeText(s.firstSeconds, s.firstFraction)},
          {"startMs", first},
          {"durationMs", last - first},
          {"eventCount", s.eventCount},
          {"ended", s.ended},
          {"errors", s.errors}};
}

namespace {

// What every rendering of an event carries: its record fields and its lists.
nlohmann::json eventRecordJson(const Event& e) {
  // Raw numeric fields sit next to the text time. Each list is stored under its kEventLists name.
  nlohmann::json je = {{"type", e.type},
                       {"time", timeText(e.seconds, e.fraction)},
                       {"seconds", e.seconds},
                       {"fraction", e.fraction},
                       {"blocked", e.blocked},
                       {"horizontalCallerType", e.horizontalCallerType},
                       {"verticalCallerType", e.verticalCallerType},
                       {"transactionId", renderValue(e.transactionId)},
                       {"horizontalLinkId", renderValue(e.horizontalLinkId)},
                       {"verticalLinkId", renderValue(e.verticalLinkId)}};
  for (const NamedList& l : kEventLists) je[l.name] = listJson(e.*(l.list));
  return je;
}

}  // namespace

// Adds the type label, the stored id, the time in milliseconds, and values looked up by name in
// the horizontal stitch IDs.
nlohmann::json eventJson(const StoredEvent& se) {
  const Event& e = se.event;
  nlohmann::json je = eventRecordJson(e);
  je["typeName"] = trackingEventTypeLabel(e.type);
  je["id"] = se.id;
  je["ms"] = millisOf(e.seconds, e.fraction);
  je["messageId"] = renderValue(valueOf(e.horizontalStitchIds, "MessageID"));
  je["zkmbid"] = renderValue(valueOf(e.horizontalStitchIds, "ZKMBID"));
  je["sfid"] = renderValue(sfidOf(e));
  je["queueName"] = renderValue(valueOf(e.horizontalStitchIds, "QueueName"));
  return je;
}

// Each summary's full transaction is fetched by flowId and skipped when the store returns none.
// After the transactions come the links, then the malformed-frame count, which is shown only when
// it is not zero.
std::string renderText(StoreReader& store, const QueryFilter& filter) {
  std::string out;
  for (const TransactionSummary& s : store.listTransactions(filter)) {
    std::optional<Transaction> t = store.transaction(s.flowId);
    if (!t) continue;
    out += "Transaction FlowID=" + renderValue(s.flowId) + " flow=" + renderValue(s.flowName) +
           " group=" + renderValue(s.executionGroup) + " server=" + renderValue(s.server) +
           " events=" + std::to_string(s.eventCount) + "\n";
    for (const StoredEvent& se : t->events) {
      const Event& e = se.event;
      out += "  " + timeText(e.seconds, e.fraction) + " " + typeText(e.type);
      // These IDs are printed only when they are non-empty.
      if (!e.transactionId.empty()) out += " TransactionID=" + renderValue(e.transactionId);
      if (!e.horizontalLinkId.empty()) out += " HorizontalLinkID=" + renderValue(e.horizontalLinkId);
      out += "\n";
      for (const NamedList& l : kEventLists) {
        const ValueList& list = e.*(l.list);
        // Empty lists get no line.
        if (list.empty()) continue;
        out += std::string("    ") + l.name + ":";
        for (const Value& v : list) out += " " + renderValue(v.name) + "=" + renderValue(v.bytes);
        out += "\n";
      }
    }
  }
  std::vector<Link> links = store.links(filter);
  // The "Links:" heading appears only when there is at least one link.
  if (!links.empty()) out += "Links:\n";
  for (const Link& l : links)
    out += "  " + renderValue(l.fromFlow) + " -> " + renderValue(l.toFlow) + " via " + l.kind + "=" +
           renderValue(l.value) + "\n";
  uint64_t bad = store.badFrameCount();
  if (bad > 0) out += "Malformed frames: " + std::to_string(bad) + "\n";
  return out;
}

// Walks the same transactions as renderText, but each event carries only its record fields. links
// is always an array, malformedFrames is present even when it is 0, and the document is indented
// by two spaces and ends with a newline.
std::string renderJson(StoreReader& store, const QueryFilter& filter) {
  nlohmann::json transactions = nlohmann::json::array();
  for (const TransactionSummary& s : store.listTransactions(filter)) {
    std::optional<Transaction> t = store.transaction(s.flowId);
    if (!t) continue;
    nlohmann::json events = nlohmann::json::array();
    for (const StoredEvent& se : t->events) events.push_back(eventRecordJson(se.event));
    transactions.push_back({{"flowId", renderValue(s.flowId)},
                            {"flowName", renderValue(s.flowName)},
                            {"executionGroup", renderValue(s.executionGroup)},
                            {"server", renderValue(s.server)},
                            {"component", renderValue(s.component)},
                            {"first", timeText(s.firstSeconds, s.firstFraction)},
                            {"last", timeText(s.lastSeconds, s.lastFraction)},
                            {"events", std::move(events)}});
  }
  nlohmann::json links = nlohmann::json::array();
  for (const Link& l : store.links(filter))
    links.push_back({{"kind", l.kind}, {"value", renderValue(l.value)}, {"from", renderValue(l.fromFlow)},
                     {"to", renderValue(l.toFlow)}});
  nlohmann::json doc = {{"transactions", std::move(transactions)},
                        {"links", std::move(links)},
                        {"malformedFrames", store.badFrameCount()}};
  return doc.dump(2) + "\n";
}

}  // namespace trelmon::tt
