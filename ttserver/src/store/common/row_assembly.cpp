// Rows into query answers, shared by every store; the identifiers derived from an event.
#include "store/common/row_assembly.h"

#include <algorithm>
#include <stdexcept>

namespace trelmon::tt {
namespace {

// Bytes taken by the list at p, or 0 when it does not fit in left.
size_t listLength(const unsigned char* p, size_t left) {
  // Layout: a two-byte little-endian count n, then 2n items, each a two-byte little-endian length
  // and that many bytes. For example, n=1 with items of 3 and 2 bytes takes 2+2+3+2+2 = 11. An
  // empty list takes 2, so 0 only means the list does not fit.
  if (left < 2) return 0;
  size_t n = p[0] | (p[1] << 8), at = 2;
  for (size_t i = 0; i < 2 * n; ++i) {
    if (left < at + 2) return 0;
    at += 2 + (p[at] | (p[at + 1] << 8));
    if (at > left) return 0;
  }
  return at;
}

struct TimeKey {
  uint32_t seconds, fraction;
  bool operator<(const TimeKey& o) const {
    return seconds != o.seconds ? seconds < o.seconds : fraction < o.fraction;
  }
};

}  // namespace

// This order is the order of linkValues, and of the kind numbers 0 to 2 that the PostgreSQL store
// writes.
const LinkKind kLinkKinds[3] = {{"MessageID", "message_id"}, {"ZKMBID", "zkmbid"}, {"SFID", "sfid"}};

std::array<std::string_view, 3> linkValues(const Event& e) {
  return {valueView(e.horizontalStitchIds, "MessageID"), valueView(e.horizontalStitchIds, "ZKMBID"), sfidView(e)};
}

std::string encodeEventLists(const Event& e) {
  std::string out;
  appendEventLists(e, out);
  return out;
}

void appendEventLists(const Event& e, std::string& out) {
  encodeList(e.transactionData, out);
  encodeList(e.horizontalStitchIds, out);
  encodeList(e.verticalStitchIds, out);
  encodeList(e.horizontalContext, out);
  encodeList(e.verticalContext, out);
}

void decodeEventLists(const std::string& blob, Event& e) {
  // decodeList wants exact bounds, so walk the lists one by one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(blob.data());
  size_t left = blob.size();
  ValueList* lists[] = {&e.transactionData, &e.horizontalStitchIds, &e.verticalStitchIds, &e.horizontalContext,
                        &e.verticalContext};
  for (ValueList* list : lists) {
    size_t used = listLength(p, left);
    // A list that does not fit or does not decode stops the walk, and the lists after it are left
    // as they were.
    if (used == 0 || !decodeList(p, used, *list)) return;
    p += used;
    left -= used;
  }
}

void TransactionBuilder::add(const std::string& flowId, uint32_t seconds, uint32_t fraction,
                             const std::string& lists) {
  // Rows of one flow must come together, because a new summary starts whenever the flow id
  // changes. Its names come from the first row's lists only.
  if (out_.empty() || out_.back().flowId != flowId) {
    TransactionSummary t;
    t.flowId = flowId;
    t.firstSeconds = seconds;
    t.firstFraction = fraction;
    Event e;
    decodeEventLists(lists, e);
    t.flowName = valueOf(e.verticalContext, "TransactionName");
    t.executionGroup = valueOf(e.verticalContext, "ApplicationName");
    t.server = valueOf(e.verticalContext, "ServerName");
    t.component = valueOf(e.verticalContext, "ComponentName");
    out_.push_back(std::move(t));
  }
  TransactionSummary& t = out_.back();
  // Rows within a flow come in time order, so the last row gives the last time.
  t.lastSeconds = seconds;
  t.lastFraction = fraction;
  ++t.eventCount;
}

std::vector<TransactionSummary> TransactionBuilder::finish(const QueryFilter& filter) {
  std::vector<TransactionSummary> out = std::move(out_);
  out_.clear();
  // A transaction stays when its last event is at or after sinceSeconds.
  if (filter.sinceSeconds) {
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const TransactionSummary& t) { return t.lastSeconds < *filter.sinceSeconds; }),
              out.end());
  }
  // The sort is stable, so transactions with the same first time keep their flow-id order.
  std::stable_sort(out.begin(), out.end(), [](const TransactionSummary& a, const TransactionSummary& b) {
    return TimeKey{a.firstSeconds, a.firstFraction} < TimeKey{b.firstSeconds, b.firstFraction};
  });
  return out;
}

void LinkBuilder::add(const std::string& value, const std::string& flowId, uint32_t seconds) {
  // Rows come grouped by identifier; a new value closes the previous group and turns its flows
  // into links.
  if (value != value_) {
    flush();
    value_ = value;
  }
  // Each flow is kept once, with the seconds of its first row, so its place follows its first
  // appearance.
  bool seen = std::any_of(flows_.begin(), flows_.end(), [&](const auto& f) { return f.first == flowId; });
  if (!seen) flows_.emplace_back(flowId, seconds);
}

void LinkBuilder::flush() {
  // Joins neighbours in first-appearance order: flows A, B and C sharing a value give A to B and B
  // to C, not A to C. With a flow filter only links touching that flow stay. With sinceSeconds, a
  // link stays only when the later flow first appeared at or after it.
  for (size_t i = 1; i < flows_.size(); ++i) {
    const auto& from = flows_[i - 1];
    const auto& to = flows_[i];
    if (filter_.flowId && *filter_.flowId != from.first && *filter_.flowId != to.first) continue;
    if (filter_.sinceSeconds && to.second < *filter_.sinceSeconds) continue;
    out_.push_back(Link{kind_.name, value_, from.first, to.first});
  }
  flows_.clear();
}

std::string_view flowIdView(const Event& event) {
  constexpr std::string_view prefix = "FlowID=";
  std::string_view v = event.verticalLinkId;
  // Empty when the vertical link id lacks the FlowID= prefix.
  return v.substr(0, prefix.size()) == prefix ? v.substr(prefix.size()) : std::string_view();
}

std::string_view valueView(const ValueList& list, std::string_view name) {
  for (const Value& v : list)
    if (v.name == name) return v.bytes;
  return {};
}

std::string_view sfidView(const Event& event) {
  constexpr std::string_view prefix = "SFID=";
  std::string_view h = event.horizontalLinkId;
  if (h.substr(0, prefix.size()) != prefix) return {};
  h.remove_prefix(prefix.size());
  // Takes the text after SFID= up to the first comma, or to the end: SFID=abc,x gives abc.
  return h.substr(0, h.find(','));
}

std::string flowIdOf(const Event& event) { return std::string(flowIdView(event)); }
std::string valueOf(const ValueList& list, const std::string& name) { return std::string(valueView(list, name)); }
std::string sfidOf(const Event& event) { return std::string(sfidView(event)); }

}  // namespace trelmon::tt

namespace trelmon::tt {
namespace {

// A flow name as the search compares it: ASCII letters in lower case, other bytes as
// they are.
std::string asciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

namespace {

bool eventMatches(const Event& e, const TransactionQuery& q) {
  // True when any identifier set in q matches; findTransactions asks for one identifier at a time
  // so that all of them are required.
  return (q.messageId && valueOf(e.horizontalStitchIds, "MessageID") == *q.messageId) ||
         (q.zkmbid && valueOf(e.horizontalStitchIds, "ZKMBID") == *q.zkmbid) || (q.sfid && sfidOf(e) == *q.sfid);
}

// Fills what only the events tell: the end event and the queue manager.
void completeSummary(const Transaction& t, TransactionSummary& s) {
  // ended is set when any event is an end event; the queue manager comes from the first event that
  // carries one.
  for (const StoredEvent& se : t.events) {
    if (se.event.type == TRACKING_EVENT_END) s.ended = true;
    if (s.queueManager.empty()) s.queueManager = valueOf(se.event.horizontalStitchIds, "QueueManagerName");
  }
}

}  // namespace

// True only for the sequence number right after mark. An earlier or equal one counts as a
// duplicate, and a gap counts as nothing. With mark 5, 6 is true, 5 and 3 each add a duplicate,
// and 8 adds none.
bool isNextInLine(uint64_t mark, uint64_t seq, InsertResult& result) {
  if (seq == mark + 1) return true;
  if (seq <= mark) ++result.duplicates;
  return false;
}

// Every call throws, naming the store and the destination.
void StoreMaintenance::backupTo(const std::string& dest) {
  throw std::runtime_error("cannot back up " + describe() + " into " + dest +
                           ": back a PostgreSQL store up with pg_dump");
}

TransactionPage StoreReader::findTransactions(const TransactionQuery& q) {
  QueryFilter filter;
  filter.flowId = q.flowId;
  std::vector<TransactionSummary> all = listTransactions(filter);
  bool byIdentifier = q.messageId || q.zkmbid || q.sfid;
  TransactionPage page;
  uint64_t skipped = 0;
  // listTransactions orders by first event, so walking backwards gives the newest first.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    TransactionSummary& s = *it;
    // A name matches case-insensitively for ASCII letters, or, when flowNameBytes is set, as a
    // plain byte substring.
    if (q.flowName && asciiLower(s.flowName).find(asciiLower(*q.flowName)) == std::string::npos &&
        !(q.flowNameBytes && s.flowName.find(*q.flowNameBytes) != std::string::npos))
      continue;
    // A transaction is kept when its span from first to last event overlaps the asked range.
    if (q.fromSeconds && s.lastSeconds < *q.fromSeconds) continue;
    if (q.toSeconds && s.firstSeconds > *q.toSeconds) continue;
    std::optional<Transaction> t;
    if (byIdentifier) {
      t = transaction(s.flowId);
      // Every identifier asked for must appear in some event of the transaction.
      bool all3 = t.has_value();
      // The identifiers are checked one at a time, so each must match some event, not necessarily
      // the same one.
      for (int k = 0; k < 3 && all3; ++k) {
        TransactionQuery one;
        if (k == 0) one.messageId = q.messageId;
        if (k == 1) one.zkmbid = q.zkmbid;
        if (k == 2) one.sfid = q.sfid;
        if (!one.messageId && !one.zkmbid && !one.sfid) continue;
        all3 = std::any_of(t->events.begin(), t->events.end(),
                           [&](const StoredEvent& se) { return eventMatches(se.event, one); });
      }
      if (!all3) continue;
    }
    // The offset skips only transactions that passed every filter.
    if (skipped < q.offset) {
      ++skipped;
      continue;
    }
    // This is checked only when one more match is found, so more is true only when a match lies
    // beyond the page.
    if (page.items.size() == q.limit) {
      page.more = true;
      break;
    }
    if (!t) t = transaction(s.flowId);
    if (t) completeSummary(*t, s);
    page.items.push_back(std::move(s));
  }
  return page;
}

}  // namespace trelmon::tt
