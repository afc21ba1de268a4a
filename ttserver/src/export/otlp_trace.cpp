// How stored flows become spans: identifiers, times, attributes, parents and links.
#include "export/otlp_trace.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <stdexcept>

#include "query/query_answer.h"
#include "tracking/event_types.h"

namespace trelmon::tt {

namespace {

// The first bytes of SHA-256 over a label and the flow id.
template <size_t N>
std::array<uint8_t, N> digestOf(const char* label, const std::string& flowId) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::string input = std::string(label) + '\0' + flowId;
  if (EVP_Digest(input.data(), input.size(), md, &length, EVP_sha256(), nullptr) != 1 || length < N)
    throw std::runtime_error("cannot compute a SHA-256 digest");
  std::array<uint8_t, N> out{};
  std::copy(md, md + N, out.begin());
  // An all-zero id means "none" in OTLP; one bit keeps the id valid.
  if (std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; })) out[N - 1] = 1;
  return out;
}

// Length of the UTF-8 sequence at text[i], or 0 when it is not well formed (overlong
// forms, surrogates and code points past U+10FFFF included).
size_t utf8SequenceLength(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  const unsigned char d = byte(i + 1);
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
    return 0;
  return n;
}

bool isUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Names and other texts: as stored when they are UTF-8 (OTLP strings must be), else
// in the hexadecimal form that query shows.
std::string textOf(const std::string& bytes) { return isUtf8(bytes) ? bytes : renderValue(bytes); }

uint64_t nanosOf(uint32_t seconds, uint32_t fraction) {
  return static_cast<uint64_t>(seconds) * 1000000000u + ((static_cast<uint64_t>(fraction) * 1000000000u) >> 32);
}

void addText(OtlpAttributes& to, const char* key, const std::string& bytes) {
  if (!bytes.empty()) to.push_back(OtlpAttribute{key, textOf(bytes), 0, false});
}
// Identifiers are matched against query's output, so they take its form.
void addId(OtlpAttributes& to, const char* key, const std::string& bytes) {
  if (!bytes.empty()) to.push_back(OtlpAttribute{key, renderValue(bytes), 0, false});
}

// The first value of name among the events' horizontal stitch ids.
std::string firstStitch(const Transaction& t, const char* name) {
  for (const StoredEvent& se : t.events)
    if (std::string v = valueOf(se.event.horizontalStitchIds, name); !v.empty()) return v;
  return "";
}

std::string firstSfid(const Transaction& t) {
  for (const StoredEvent& se : t.events)
    if (std::string v = sfidOf(se.event); !v.empty()) return v;
  return "";
}

// Where each entry of the queue stitch list goes: the messaging conventions' attribute
// where one fits, else one of ours. Identifiers take query's form, texts stay texts.
struct StitchAttribute {
  const char* name;  // in the stitch list
  const char* key;
  bool identifier;
};
constexpr StitchAttribute kStitchAttributes[] = {
    {"QueueName", "messaging.destination.name", false},
    {"MessageID", "messaging.message.id", true},
    {"CorrelationID", "messaging.message.conversation_id", true},
    {"QueueManagerName", "trelmon.queue_manager", false},
    {"ZKMBID", "trelmon.zkmbid", true},
    {"ProcessID", "trelmon.process_id", true},
    {"ThreadID", "trelmon.thread_id", true},
    {"PutDate", "trelmon.put_date", false},
    {"PutTime", "trelmon.put_time", false},
};

// Attributes whose keys stay unique: of a key given twice the first value counts.
class UniqueAttributes {
 public:
  explicit UniqueAttributes(OtlpAttributes& to) : to_(to) {
    for (const OtlpAttribute& a : to) keys_.insert(a.key);
  }
  void text(const std::string& key, const std::string& bytes) {
    if (!bytes.empty() && keys_.insert(key).second) to_.push_back(OtlpAttribute{key, textOf(bytes), 0, false});
  }
  void id(const std::string& key, const std::string& bytes) {
    if (!bytes.empty() && keys_.insert(key).second) to_.push_back(OtlpAttribute{key, renderValue(bytes), 0, false});
  }

 private:
  OtlpAttributes& to_;
  std::set<std::string> keys_;
};

// Every entry of a stitch list: the known ones under their keys, any other under
// prefix and its name.
void addStitchList(UniqueAttributes& to, const ValueList& list, const std::string& prefix) {
  for (const Value& v : list) {
    const StitchAttribute* known = nullptr;
    for (const StitchAttribute& k : kStitchAttributes)
      if (v.name == k.name) known = &k;
    if (known == nullptr) {
      to.id(prefix + textOf(v.name), v.bytes);
    } else if (known->identifier) {
      to.id(known->key, v.bytes);
    } else {
      to.text(known->key, v.bytes);
    }
  }
}

// What an event did to a message, in the messaging conventions' operation types: an
// input received one, and so did the source side when a reply came back; an output
// sent one. The end of a pass did neither.
const char* operationTypeOf(int32_t type) {
  switch (type) {
    case TRACKING_EVENT_INPUT:
    case TRACKING_EVENT_OTHER_INPUT:
    case TRACKING_EVENT_REPLY:
      return "receive";
    case TRACKING_EVENT_OUTPUT:
      return "send";
    default:
      return nullptr;
  }
}

OtlpEvent spanEvent(const Event& e) {
  OtlpEvent out{nanosOf(e.seconds, e.fraction), eventTypeName(e.type), {}};
  out.attributes.push_back(OtlpAttribute{"trelmon.event.type", "", e.type, true});
  UniqueAttributes a(out.attributes);
  if (const char* operation = operationTypeOf(e.type)) {
    a.text("messaging.operation.type", operation);
    a.text("messaging.operation.name", eventTypeName(e.type));
  }
  // The queue of each output, its queue manager and its message: every identifier the
  // event carries, each under its own key.
  addStitchList(a, e.horizontalStitchIds, "trelmon.stitch.");
  addStitchList(a, e.verticalStitchIds, "trelmon.vertical_stitch.");
  a.id("trelmon.sfid", sfidOf(e));
  a.id("trelmon.horizontal_link_id", e.horizontalLinkId);
  a.id("trelmon.transaction_id", e.transactionId);
  for (const Value& v : e.transactionData) a.text("trelmon.data." + textOf(v.name), v.bytes);
  return out;
}

// The short lowercase name of the messaging system, from the component's display name:
// its first word, letters and digits only ("Sarnet Message Broker" is "sarnet").
std::string messagingSystemOf(const std::string& component) {
  std::string id;
  for (unsigned char c : component) {
    if (c == ' ') break;
    if (std::isalnum(c)) id += static_cast<char>(std::tolower(c));
  }
  return id;
}

OtlpSpan flowSpan(const Transaction& t, const TraceId& traceId) {
  const TransactionSummary& s = t.summary;
  OtlpSpan span;
  span.traceId = traceId;
  span.spanId = spanIdOf(s.flowId);
  span.name = s.flowName.empty() ? "flow " + renderValue(s.flowId) : textOf(s.flowName);
  // A pass that a message on a queue (or a service request) started consumed it.
  span.kind = !t.events.empty() && t.events.front().event.type == TRACKING_EVENT_INPUT ? kSpanKindConsumer
                                                                                      : kSpanKindInternal;
  span.startNanos = nanosOf(s.firstSeconds, s.firstFraction);
  span.endNanos = nanosOf(s.lastSeconds, s.lastFraction);
  OtlpAttributes& a = span.attributes;
  addText(a, "messaging.system", messagingSystemOf(s.component));
  addText(a, "trelmon.component", s.component);
  // A flow pass processes the message its input received.
  a.push_back(OtlpAttribute{"messaging.operation.type", "process", 0, false});
  a.push_back(OtlpAttribute{"messaging.operation.name", "process", 0, false});
  addText(a, "messaging.destination.name", firstStitch(t, "QueueName"));
  addId(a, "messaging.message.id", firstStitch(t, "MessageID"));
  addId(a, "messaging.message.conversation_id", firstStitch(t, "CorrelationID"));
  addId(a, "trelmon.flow_id", s.flowId);
  addId(a, "trelmon.zkmbid", firstStitch(t, "ZKMBID"));
  addId(a, "trelmon.sfid", firstSfid(t));
  addText(a, "trelmon.execution_group", s.executionGroup);
  addText(a, "trelmon.server", s.server);
  addText(a, "trelmon.queue_manager", s.queueManager);
  for (const StoredEvent& se : t.events) span.events.push_back(spanEvent(se.event));
  return span;
}

bool earlier(const TransactionSummary& a, const TransactionSummary& b) {
  return std::tie(a.firstSeconds, a.firstFraction, a.flowId) < std::tie(b.firstSeconds, b.firstFraction, b.flowId);
}

// Whether making parent the parent of child would close a loop.
bool wouldLoop(const std::map<std::string, std::string>& parentOf, const std::string& child, std::string parent) {
  for (size_t steps = 0; steps <= parentOf.size(); ++steps) {
    if (parent == child) return true;
    auto it = parentOf.find(parent);
    if (it == parentOf.end()) return false;
    parent = it->second;
  }
  return true;
}

// Each flow's first incoming link (by the time of the flow it comes from) names its
// parent; every other link becomes a span link. Children are settled in time order.
void linkSpans(std::vector<OtlpSpan>& spans, const std::vector<TransactionSummary>& flows,
               const std::vector<Link>& links) {
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < flows.size(); ++i) index[flows[i].flowId] = i;
  std::vector<const Link*> ordered;
  for (const Link& l : links)
    if (index.count(l.fromFlow) && index.count(l.toFlow) && l.fromFlow != l.toFlow) ordered.push_back(&l);
  std::sort(ordered.begin(), ordered.end(), [&](const Link* a, const Link* b) {
    const size_t ta = index[a->toFlow], tb = index[b->toFlow], fa = index[a->fromFlow], fb = index[b->fromFlow];
    return std::tie(ta, fa, a->kind, a->value) < std::tie(tb, fb, b->kind, b->value);
  });
  std::map<std::string, std::string> parentOf;
  for (const Link* l : ordered) {
    OtlpSpan& child = spans[index[l->toFlow]];
    const OtlpSpan& from = spans[index[l->fromFlow]];
    if (!parentOf.count(l->toFlow) && !wouldLoop(parentOf, l->toFlow, l->fromFlow)) {
      parentOf[l->toFlow] = l->fromFlow;
      child.parent = from.spanId;
      child.attributes.push_back(OtlpAttribute{"trelmon.parent.link_kind", l->kind, 0, false});
      child.attributes.push_back(OtlpAttribute{"trelmon.parent.link_value", renderValue(l->value), 0, false});
      continue;
    }
    child.links.push_back(OtlpLink{from.traceId, from.spanId,
                                   {OtlpAttribute{"trelmon.link.kind", l->kind, 0, false},
                                    OtlpAttribute{"trelmon.link.value", renderValue(l->value), 0, false}}});
  }
}

}  // namespace

TraceId traceIdOf(const std::string& rootFlowId) { return digestOf<16>("trelmon trace", rootFlowId); }
SpanId spanIdOf(const std::string& flowId) { return digestOf<8>("trelmon span", flowId); }

std::string eventTypeName(int32_t type) {
  // The label every reader shows ("input", "other input", ...), so a trace names its
  // events as the viewer and query do.
  std::string label = trackingEventTypeLabel(type);
  return label == "unknown" ? "type " + std::to_string(type) : label;
}

std::vector<OtlpResourceSpans> buildTrace(StoreReader& store, const StitchedTransaction& group) {
  std::vector<Transaction> flows;
  for (const std::string& id : group.flowIds)
    if (std::optional<Transaction> t = store.transaction(id)) flows.push_back(std::move(*t));
  if (flows.empty()) return {};
  std::sort(flows.begin(), flows.end(), [](const Transaction& a, const Transaction& b) {
    return earlier(a.summary, b.summary);
  });
  const TraceId traceId = traceIdOf(flows.front().summary.flowId);
  std::vector<OtlpSpan> spans;
  std::vector<TransactionSummary> summaries;
  for (const Transaction& t : flows) {
    spans.push_back(flowSpan(t, traceId));
    summaries.push_back(t.summary);
  }
  flows.clear();
  linkSpans(spans, summaries, group.links);

  // One resource per server, in the order the servers first appear.
  std::vector<OtlpResourceSpans> out;
  std::map<std::string, size_t> byServer;
  for (size_t i = 0; i < spans.size(); ++i) {
    const std::string& server = summaries[i].server;
    auto [it, added] = byServer.try_emplace(server, out.size());
    if (added) {
      out.emplace_back();
      out.back().resource = {
          OtlpAttribute{"service.name", server.empty() ? "unknown_service" : textOf(server), 0, false},
          OtlpAttribute{"telemetry.sdk.name", "trelmon.ttserver", 0, false}};
    }
    out[it->second].spans.push_back(std::move(spans[i]));
  }
  return out;
}

}  // namespace trelmon::tt
