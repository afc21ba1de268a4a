// Staging and joining a batch of events.
#include "store/postgres/pg_batch.h"

#include <cstdlib>
#include <string>

#include "store/common/row_assembly.h"

namespace trelmon::tt::pg {
namespace {

// Each connection stages a batch here (the upgrade may have made it already); the names and identifiers are taken out of the
// events' lists before, as the database cannot read the lists.
const char* const kStaging = R"(
CREATE TEMP TABLE IF NOT EXISTS events_in(
  n integer, id bigint, session_id bytea, seq bigint, flow_id bytea, type integer, seconds bigint,
  fraction bigint, blocked integer, h_caller integer, v_caller integer, transaction_id bytea, h_link bytea,
  v_link bytea, lists bytea, message_id bytea, zkmbid bytea, sfid bytea, flow_name bytea,
  execution_group bytea, server bytea, component bytea, queue_manager bytea) ON COMMIT DELETE ROWS
)";
constexpr int kStagingColumns = 23;

// The events join in arrival order; the unique key drops what another server (or an
// earlier try of this batch whose commit was not confirmed) stored. What was stored
// gives the transactions' shares (the names from the first event that carries them,
// the first and last times, the count, the end) and the links (each identifier's first
// appearance in each transaction of the batch), both per day of the events: a share
// and a link lie in the same day partition as the events they stand for, so that
// retention, dropping a day, leaves the summary of what stays whole.
const char* const kJoin = R"(
WITH ins AS (
  INSERT INTO events(id, session_id, seq, flow_id, type, seconds, fraction, blocked, h_caller, v_caller,
    transaction_id, h_link, v_link, lists)
  SELECT coalesce(id, nextval('events_id_seq')), session_id, seq, flow_id, type, seconds, fraction, blocked,
    h_caller, v_caller, transaction_id, h_link, v_link, lists
  FROM (SELECT * FROM events_in ORDER BY n) s
  ON CONFLICT (session_id, seq, seconds) DO NOTHING
  RETURNING id, session_id, seq),
kept AS (SELECT s.*, ins.id AS event_id FROM events_in s JOIN ins USING (session_id, seq)),
shares AS (
  INSERT INTO transactions(flow_id, session_id, first_seconds, first_fraction, last_seconds, last_fraction,
    event_count, ended, flow_name, execution_group, server, component, queue_manager, received_ms)
  SELECT flow_id, (array_agg(session_id ORDER BY n))[1],
    (array_agg(seconds ORDER BY seconds, fraction))[1], (array_agg(fraction ORDER BY seconds, fraction))[1],
    (array_agg(seconds ORDER BY seconds DESC, fraction DESC))[1],
    (array_agg(fraction ORDER BY seconds DESC, fraction DESC))[1],
    count(*), bool_or(type = 4),
    (array_agg(flow_name ORDER BY n) FILTER (WHERE flow_name IS NOT NULL))[1],
    (array_agg(execution_group ORDER BY n) FILTER (WHERE execution_group IS NOT NULL))[1],
    (array_agg(server ORDER BY n) FILTER (WHERE server IS NOT NULL))[1],
    (array_agg(component ORDER BY n) FILTER (WHERE component IS NOT NULL))[1],
    (array_agg(queue_manager ORDER BY n) FILTER (WHERE queue_manager IS NOT NULL))[1],
    $1::bigint
  FROM kept GROUP BY flow_id, seconds / 86400),
carried AS (
  INSERT INTO links(kind, value, flow_id, seconds, fraction, event_id)
  SELECT DISTINCT ON (kind, value, flow_id, seconds / 86400) kind, value, flow_id, seconds, fraction, event_id FROM (
    SELECT 0::smallint AS kind, message_id AS value, flow_id, seconds, fraction, event_id
      FROM kept WHERE message_id IS NOT NULL
    UNION ALL SELECT 1::smallint, zkmbid, flow_id, seconds, fraction, event_id FROM kept WHERE zkmbid IS NOT NULL
    UNION ALL SELECT 2::smallint, sfid, flow_id, seconds, fraction, event_id FROM kept WHERE sfid IS NOT NULL) x
  ORDER BY kind, value, flow_id, seconds / 86400, seconds, fraction, event_id)
SELECT count(*) FROM ins
)";

// Copy data is sent in pieces of about this size, whatever the batch holds.
constexpr size_t kCopyChunk = 256 * 1024;

// The binary COPY stream of the staging table.
class CopyRows {
 public:
  CopyRows() { buf_.assign("PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19); }
  void row() { be(kStagingColumns, 2); }
  void int4(int32_t v) {
    be(4, 4);
    be(static_cast<uint32_t>(v), 4);
  }
  void int8(int64_t v) {
    be(8, 4);
    be(static_cast<uint64_t>(v), 8);
  }
  void null() { be(0xFFFFFFFFu, 4); }
  void bytes(std::string_view s) {
    be(static_cast<uint32_t>(s.size()), 4);
    buf_.append(s.data(), s.size());
  }
  void bytesOrNull(std::string_view s) {
    if (s.empty()) null(); else bytes(s);
  }
  void end() { be(0xFFFF, 2); }
  std::string& buffer() { return buf_; }

 private:
  void be(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) buf_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::string buf_;
};

void addRow(CopyRows& copy, int32_t n, const StagedEvent& staged) {
  const IncomingEvent& in = *staged.in;
  const Event& e = in.event;
  copy.row();
  copy.int4(n);
  if (staged.id != 0) copy.int8(staged.id); else copy.null();
  copy.bytes(std::string_view(reinterpret_cast<const char*>(in.session.data()), in.session.size()));
  copy.int8(static_cast<int64_t>(in.seq));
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
  copy.bytes(encodeEventLists(e));
  for (std::string_view value : linkValues(e)) copy.bytesOrNull(value);
  copy.bytesOrNull(valueView(e.verticalContext, "TransactionName"));
  copy.bytesOrNull(valueView(e.verticalContext, "ApplicationName"));
  copy.bytesOrNull(valueView(e.verticalContext, "ServerName"));
  copy.bytesOrNull(valueView(e.verticalContext, "ComponentName"));
  copy.bytesOrNull(valueView(e.horizontalStitchIds, "QueueManagerName"));
}

}  // namespace

void BatchWriter::stage(const std::vector<StagedEvent>& events) {
  if (!staged_) {
    c_.exec(kStaging);
    staged_ = true;
  }
  c_.check(Result(PQexec(c_.get(), "COPY events_in FROM STDIN (FORMAT binary)")), "COPY events_in");
  CopyRows copy;
  auto send = [&] {
    std::string& buf = copy.buffer();
    if (!buf.empty() && PQputCopyData(c_.get(), buf.data(), static_cast<int>(buf.size())) != 1)
      c_.fail(nullptr, "COPY");
    buf.clear();
  };
  int32_t n = 0;
  for (const StagedEvent& staged : events) {
    addRow(copy, n++, staged);
    if (copy.buffer().size() >= kCopyChunk) send();
  }
  copy.end();
  send();
  if (PQputCopyEnd(c_.get(), nullptr) != 1) c_.fail(nullptr, "COPY");
  Result r(PQgetResult(c_.get()));
  c_.check(r, "COPY events_in");
  while (PGresult* extra = PQgetResult(c_.get())) PQclear(extra);
}

uint64_t BatchWriter::write(const std::vector<StagedEvent>& events, int64_t receivedMs) {
  if (events.empty()) return 0;
  stage(events);
  Result joined = c_.run(kJoin, {{std::to_string(receivedMs)}}, true);
  return static_cast<uint64_t>(joined.integer(0, 0));
}

}  // namespace trelmon::tt::pg
