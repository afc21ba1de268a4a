// Rows of a batch, summed up and sent by COPY.
#include "store/postgres/pg_batch.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/common/row_assembly.h"
#include "store/postgres/pg_partitions.h"

namespace trelmon::tt::pg {
namespace {

// The columns of each table's COPY, after its name (a partitioned table or a day's
// partition).
const char* const kCopyEvents =
    "(id, session_id, seq, flow_id, type, seconds, fraction, blocked, h_caller, v_caller, "
    "transaction_id, h_link, v_link, lists) FROM STDIN (FORMAT binary)";
// Fourteen columns, like the events copy; this is the count copyShares passes to CopyRows.
const char* const kCopyShares =
    "(flow_id, session_id, first_seconds, first_fraction, last_seconds, last_fraction, "
    "event_count, ended, flow_name, execution_group, server, component, queue_manager, received_ms) "
    "FROM STDIN (FORMAT binary)";
// Six columns, matching the six fields copyLinks writes per row.
const char* const kCopyLinks = "(kind, value, flow_id, seconds, fraction, event_id) FROM STDIN (FORMAT binary)";

// Copy data is sent in pieces of about this size, whatever the batch holds.
constexpr size_t kCopyChunk = 256 * 1024;

// The binary COPY stream of one table, sent in pieces as it grows.
class CopyRows {
 public:
  // Starts COPY FROM STDIN, whose PGRES_COPY_IN status check accepts, and puts the 19-byte binary
  // COPY header at the start of the buffer.
  CopyRows(Connection& c, const std::string& sql, int columns) : c_(c), columns_(columns) {
    c_.check(Result(PQexec(c_.get(), sql.c_str())), sql.c_str());
    buf_.assign("PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19);
  }
  void row() {
    // The buffer is sent once it reaches kCopyChunk, before a new row begins. Each row opens with
    // its field count as 16 bits.
    if (buf_.size() >= kCopyChunk) send();
    be(static_cast<uint64_t>(columns_), 2);
  }
  // Each field is a 32-bit length followed by the value in big-endian order.
  void int2(int16_t v) { be(2, 4), be(static_cast<uint16_t>(v), 2); }
  void int4(int32_t v) { be(4, 4), be(static_cast<uint32_t>(v), 4); }
  void int8(int64_t v) { be(8, 4), be(static_cast<uint64_t>(v), 8); }
  void boolean(bool v) { be(1, 4), be(v ? 1 : 0, 1); }
  void bytes(std::string_view s) {
    be(static_cast<uint32_t>(s.size()), 4);
    buf_.append(s.data(), s.size());
  }
  void bytesOrNull(std::string_view s) {
    // An empty value is written as NULL (length -1), never as empty bytes.
    if (s.empty()) be(0xFFFFFFFFu, 4); else bytes(s);
  }
  // Ends the stream; a refused row fails here.
  void finish() {
    // The trailer, a field count of -1, ends the data; a row the server refuses makes check fail
    // below.
    be(0xFFFF, 2);
    send();
    if (PQputCopyEnd(c_.get(), nullptr) != 1) c_.fail(nullptr, "COPY");
    Result r(PQgetResult(c_.get()));
    c_.check(r, "COPY");
    while (PGresult* extra = PQgetResult(c_.get())) PQclear(extra);
  }

 private:
  void be(uint64_t v, int width) {
    // Writes the lowest width bytes of v, most significant first: be(0x0102, 2) appends 01 02.
    for (int i = width - 1; i >= 0; --i) buf_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  void send() {
    if (!buf_.empty() && PQputCopyData(c_.get(), buf_.data(), static_cast<int>(buf_.size())) != 1)
      c_.fail(nullptr, "COPY");
    buf_.clear();
  }
  Connection& c_;
  int columns_;
  std::string buf_;
};

struct Time {
  uint32_t seconds, fraction;
  bool operator<(const Time& o) const { return seconds != o.seconds ? seconds < o.seconds : fraction < o.fraction; }
};

// A batch's share of one transaction in one day: the names from the first event that
// carries them, the first and last times (the first arrival among equal times), the
// count and the end.
struct Share {
  // The views and session point into the batch's events, so a Share must not outlive them.
  std::string_view flow;
  const SessionId* session = nullptr;
  Time first{}, last{};
  int64_t count = 0;
  bool ended = false;
  std::string_view name, group, server, component, queueManager;

  void add(const IncomingEvent& in) {
    const Event& e = in.event;
    const Time t{e.seconds, e.fraction};
    // Strict comparisons keep the earlier arrival among equal times; the session is that of the
    // first event added.
    if (count == 0 || t < first) first = t;
    if (count == 0 || last < t) last = t;
    if (count++ == 0) session = &in.session;
    if (e.type == TRACKING_EVENT_END) ended = true;
    // Only empty fields are filled, so each name comes from the first event that carries it, each
    // name on its own.
    auto fill = [](std::string_view& field, const ValueList& list, std::string_view key) {
      if (field.empty()) field = valueView(list, key);
    };
    fill(name, e.verticalContext, "TransactionName");
    fill(group, e.verticalContext, "ApplicationName");
    fill(server, e.verticalContext, "ServerName");
    fill(component, e.verticalContext, "ComponentName");
    fill(queueManager, e.horizontalStitchIds, "QueueManagerName");
  }
};

// An identifier's first appearance in one transaction and day of a batch.
struct LinkRow {
  int16_t kind;
  std::string_view value, flow;
  Time at;
  int64_t eventId;
};

// Keys of the day maps: a day and the bytes that follow, each length-prefixed.
std::string dayKey(int64_t day, std::initializer_list<std::string_view> parts) {
  // The day goes in as its raw eight bytes and each part after a four-byte length, so parts ab,c
  // and a,bc give different keys. The keys only index maps in memory.
  std::string key(reinterpret_cast<const char*>(&day), sizeof day);
  for (std::string_view p : parts) {
    const uint32_t n = static_cast<uint32_t>(p.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.append(p.data(), p.size());
  }
  return key;
}

void copyEvents(Connection& c, const std::vector<StagedEvent>& events, const std::string& into) {
  // Writes one row per event, in the batch's order.
  CopyRows copy(c, "COPY " + into + kCopyEvents, 14);
  std::string lists;
  for (size_t i = 0; i < events.size(); ++i) {
    const IncomingEvent& in = *events[i].in;
    const Event& e = in.event;
    copy.row();
    copy.int8(events[i].id);
    copy.bytes(std::string_view(reinterpret_cast<const char*>(in.session.data()), in.session.size()));
    copy.int8(static_cast<int64_t>(in.seq));
    // An event without a flow id stores empty bytes here, not NULL.
    copy.bytes(flowIdView(e));
    copy.int4(e.type);
    copy.int8(e.seconds);
    copy.int8(e.fraction);
    copy.int4(e.blocked);
    copy.int4(e.horizontalCallerType);
    copy.int4(e.verticalCallerType);
    copy.bytesOrNull(e.transactionId);
    copy.bytesOrNull(e.horizontalLinkId);
    copy.bytesOrNull(e.verticalLinkId);
    lists.clear();
    appendEventLists(e, lists);
    copy.bytes(lists);
  }
  copy.finish();
}

void copyShares(Connection& c, const std::vector<StagedEvent>& events, int64_t receivedMs, const std::string& into) {
  std::vector<Share> shares;
  std::unordered_map<std::string, size_t> index;
  for (const StagedEvent& s : events) {
    const std::string_view flow = flowIdView(s.in->event);
    // There is one share per flow and day: seconds 90000 lie in day 1, and a flow whose events
    // cross midnight gives two rows.
    auto [it, added] = index.try_emplace(dayKey(s.in->event.seconds / 86400, {flow}), shares.size());
    if (added) {
      shares.emplace_back();
      shares.back().flow = flow;
    }
    shares[it->second].add(*s.in);
  }
  CopyRows copy(c, "COPY " + into + kCopyShares, 14);
  for (const Share& s : shares) {
    copy.row();
    copy.bytes(s.flow);
    // Every share holds at least one event, so session is set.
    copy.bytes(std::string_view(reinterpret_cast<const char*>(s.session->data()), s.session->size()));
    copy.int8(s.first.seconds);
    copy.int8(s.first.fraction);
    copy.int8(s.last.seconds);
    copy.int8(s.last.fraction);
    copy.int8(s.count);
    copy.boolean(s.ended);
    for (std::string_view v : {s.name, s.group, s.server, s.component, s.queueManager}) copy.bytesOrNull(v);
    copy.int8(receivedMs);
  }
  copy.finish();
}

void copyLinks(Connection& c, const std::vector<StagedEvent>& events, const std::string& into) {
  std::vector<LinkRow> links;
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i].in->event;
    const std::string_view flow = flowIdView(e);
    const auto values = linkValues(e);
    // kind is the index into linkValues, in kLinkKinds' order. It goes into the key so that equal
    // values of different kinds stay apart.
    for (int16_t kind = 0; kind < 3; ++kind) {
      const std::string_view value = values[static_cast<size_t>(kind)];
      if (value.empty()) continue;
      const std::string_view kindByte(reinterpret_cast<const char*>(&kind), 1);
      auto [it, added] = index.try_emplace(dayKey(e.seconds / 86400, {kindByte, value, flow}), links.size());
      const LinkRow row{kind, value, flow, Time{e.seconds, e.fraction}, events[i].id};
      // Among rows with the same key the earliest time wins; an equal time keeps the row seen
      // first.
      if (added) links.push_back(row);
      else if (row.at < links[it->second].at) links[it->second] = row;
    }
  }
  // A batch without identifiers opens no links COPY.
  if (links.empty()) return;
  CopyRows copy(c, "COPY " + into + kCopyLinks, 6);
  for (const LinkRow& l : links) {
    copy.row();
    copy.int2(l.kind);
    copy.bytes(l.value);
    copy.bytes(l.flow);
    copy.int8(l.at.seconds);
    copy.int8(l.at.fraction);
    copy.int8(l.eventId);
  }
  copy.finish();
}

}  // namespace

void writeBatch(Connection& c, const std::vector<StagedEvent>& events, int64_t receivedMs,
                std::optional<int64_t> intoDay) {
  if (events.empty()) return;
  // With intoDay the day's partition is named directly; otherwise the parent table routes each
  // row.
  auto into = [&](const char* table) { return intoDay ? partitionOf(table, *intoDay) : std::string(table); };
  // Events, then shares, then links, each by its own COPY on the same connection.
  copyEvents(c, events, into("events"));
  copyShares(c, events, receivedMs, into("transactions"));
  copyLinks(c, events, into("links"));
}

}  // namespace trelmon::tt::pg
