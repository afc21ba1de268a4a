// Where ttserver keeps events, and what its queries return. One abstract Store; the
// embedded SQLite store is the default. Query results are plain structs that the
// command line (and any viewer) renders.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ttwire.h"

namespace trelmon::tt {

struct FlowDigests;  // flow_digest.h

// An event as it arrives: the session and seq that make a resent event recognisable.
struct IncomingEvent {
  SessionId session{};
  uint64_t seq = 0;
  Event event;
};

// An event as stored, with what the store derived from it.
struct StoredEvent {
  int64_t id = 0;           // store order
  std::string flowId;       // from the vertical link id "FlowID=..."; "" when absent
  Event event;
};

// One transaction: the events of one FlowID.
struct TransactionSummary {
  std::string flowId;
  std::string flowName;        // vertical context "TransactionName"
  std::string executionGroup;  // vertical context "ApplicationName"
  std::string server;          // vertical context "ServerName"
  std::string component;       // vertical context "ComponentName"
  std::string queueManager;    // horizontal stitch id "QueueManagerName" (first event with one)
  uint32_t firstSeconds = 0, firstFraction = 0;
  uint32_t lastSeconds = 0, lastFraction = 0;
  uint64_t eventCount = 0;
  bool ended = false;          // its transaction-end event (type 4) is stored
  uint64_t errors = 0;         // malformed frames from its sender while it was arriving
};

struct Transaction {
  TransactionSummary summary;
  std::vector<StoredEvent> events;  // in time order
};

// Two flows that carry the same identifier.
struct Link {
  std::string kind;       // "MessageID", "ZKMBID" or "SFID"
  std::string value;      // the identifier's bytes
  std::string fromFlow;   // the flow where it appears first
  std::string toFlow;     // a later flow with the same identifier
};

struct QueryFilter {
  std::optional<std::string> flowId;    // only this flow (links: those that touch it)
  std::optional<uint32_t> sinceSeconds; // only flows with an event at or after this time
};

// A search for the viewer: transactions that match every key given, newest first (by
// their first event), one page at a time. The identifiers are the stored bytes.
struct TransactionQuery {
  std::optional<std::string> flowId;
  std::optional<std::string> messageId;  // horizontal stitch id "MessageID" of any event
  std::optional<std::string> zkmbid;     // horizontal stitch id "ZKMBID" of any event
  std::optional<std::string> sfid;       // SFID of any event's horizontal link id
  std::optional<std::string> flowName;   // part of the flow name
  std::optional<std::string> flowNameBytes;  // another part that also matches (the bytes a
                                             // name typed as it is shown in hex spells)
  std::optional<uint32_t> fromSeconds;   // with an event at or after this time
  std::optional<uint32_t> toSeconds;     // with an event at or before this time
  uint64_t offset = 0;
  uint32_t limit = 50;
};

struct TransactionPage {
  std::vector<TransactionSummary> items;
  bool more = false;  // further transactions match beyond this page
};

// Which events a streaming read gives. Times select whole transactions: those whose
// span (first to last event) reaches into [since, until].
struct EventFilter {
  std::optional<std::string> flowId;
  std::optional<uint32_t> sinceSeconds;
  std::optional<uint32_t> untilSeconds;
  std::optional<uint64_t> limit;  // at most this many events
};

// Called once per event; false stops the read.
using EventSink = std::function<bool(const StoredEvent&)>;

// What an integrity check found: empty problems when the store is sound.
struct CheckReport {
  std::vector<std::string> problems;
  std::string summary;  // what was checked, for the user ("12 tables read", ...)
  bool clean() const { return problems.empty(); }
};

// Where a prune has got to, between its steps. Start with a default one.
struct PruneCursor {
  std::string after;  // store-specific resume key; "" at the start
  bool done = false;
};

// What one prune step removed.
struct PruneStep {
  uint64_t transactions = 0;
  uint64_t events = 0;
  double writeMs = 0;  // how long its write ran, once it had the store (waiting not counted)
};

// Prune progress since the process started, for display and metrics. Written by the
// pruning thread, read by anyone.
struct PruneCounters {
  std::atomic<uint64_t> transactions{0};
  std::atomic<uint64_t> events{0};
  std::atomic<uint64_t> passes{0};  // complete passes over the store
};

struct InsertResult {
  uint64_t stored = 0;      // events written
  uint64_t duplicates = 0;  // events already held (resent after a reconnection)
  std::map<SessionId, uint64_t> marks;  // after the commit, for every session of the batch
};

// The rule every store applies to a session's events: only the seq right after the
// session's mark is stored. A lower one is already held (counted as a duplicate in
// result); a higher one, from a stale connection overtaking, comes again in order.
// True when the event is to be stored.
bool isNextInLine(uint64_t mark, uint64_t seq, InsertResult& result);

// What a store holds in its parts of one state (the embedded store's blocks: "head",
// "sealing", "sealed"), for /metrics.
struct StorePartFigures {
  std::string state;
  uint64_t parts = 0, events = 0, bytes = 0;
};

struct StoreFigures {
  std::vector<StorePartFigures> byState;
  std::optional<double> newestEventSeconds;  // the newest stored event's time; none when empty
  bool countsEvents = true;  // false when the store cannot count its parts' events cheaply
};

// What every part of a store says of itself, whichever role it is used in.
class StoreIdentity {
 public:
  virtual ~StoreIdentity() = default;
  // What the store is, for the start line ("sqlite:/path").
  virtual std::string describe() const = 0;
  // The store's size in bytes (its files, or its database); none when it cannot tell.
  virtual std::optional<uint64_t> sizeBytes() { return std::nullopt; }
  // Its parts by state and its newest event's time, read cheaply (the embedded store:
  // from the catalogue, and from the rows of the head and of a block being sealed;
  // PostgreSQL: its day partitions from the database's catalogue, without events);
  // none when the store has no such figures.
  virtual std::optional<StoreFigures> figures() { return std::nullopt; }
};

// What ingest needs: the sessions' marks, batches of events, and malformed frames.
class StoreAppender : public virtual StoreIdentity {
 public:
  // The highest seq stored per session (to answer HELLO and skip resent events).
  virtual std::map<SessionId, uint64_t> sessionMarks() = 0;
  // Stores, in one transaction, every event whose seq is the next of its session's mark
  // and raises the marks. Throws std::runtime_error when the store fails (nothing is
  // kept). A store shared by several servers keeps the marks in the shared database,
  // so a resend is recognised whichever server receives it.
  virtual InsertResult insertBatch(const std::vector<IncomingEvent>& events) = 0;
  // Records a frame that could not be parsed (when, from whom, why).
  virtual void recordBadFrame(const std::string& peer, const std::string& reason) = 0;
  // The same for a connection that had named its session, so the transactions that
  // session was sending can be marked. The PostgreSQL store keeps no sessions for bad
  // frames: it records such a frame as recordBadFrame does, and its transactions
  // report no errors.
  virtual void recordSessionBadFrame(const SessionId& session, const std::string& peer,
                                     const std::string& reason) {
    (void)session;
    recordBadFrame(peer, reason);
  }
  // Lets go of all but the newest keep bad frames, counting those it lets go.
  virtual void keepNewestBadFrames(uint64_t keep) = 0;
};

// What the query command, the export and the viewer need: reads, never a write.
// Every read shows a transaction whole, wherever its events are kept.
class StoreReader : public virtual StoreIdentity {
 public:
  virtual std::vector<TransactionSummary> listTransactions(const QueryFilter& filter) = 0;
  virtual std::optional<Transaction> transaction(const std::string& flowId) = 0;
  virtual std::vector<Link> links(const QueryFilter& filter) = 0;
  // One page of a search. This general answer reads every transaction (the PostgreSQL
  // store uses it); the SQLite store answers from its indexes instead.
  virtual TransactionPage findTransactions(const TransactionQuery& query);
  // Every event that filter selects, grouped by transaction, without holding them all:
  // the store reads with a cursor. Throws std::runtime_error when the store fails (also
  // half-way, after some events were given).
  virtual void forEachEvent(const EventFilter& filter, const EventSink& each) = 0;
  // Calls each with the summary of every transaction, or of those whose flow name is
  // exactly the bytes given ("": none), in no particular order, one row at a time.
  virtual void eachTransaction(const std::optional<std::string>& flowName,
                               const std::function<void(const TransactionSummary&)>& each) = 0;
  // Every bad frame ever recorded, also those let go by keepNewestBadFrames.
  virtual uint64_t badFrameCount() = 0;
  // Every transaction's figures (or those of one flow name, exactly the bytes given)
  // by flow name, at most maxNames names (flow_digest.h). Each transaction counts once,
  // whole. This general answer reads every transaction once; the block store answers
  // from its blocks' summaries.
  virtual FlowDigests flowDigests(const std::optional<std::string>& flowName, size_t maxNames);
};

// What the check, prune and the server's retention need (bad frames are kept
// within their bound by the appender).
class StoreMaintenance : public virtual StoreIdentity {
 public:
  // The store's own integrity check, and a check of what this program relies on.
  virtual CheckReport check() = 0;
  // Removes old data whose events all lie before beforeSeconds, one short write at a
  // time, and moves cursor on (done at the end of a pass). The SQLite store drops whole
  // blocks; the PostgreSQL store removes up to maxTransactions whole transactions per
  // step. Sessions' marks are kept, so a resent event of a removed transaction is
  // still recognised and not stored again.
  virtual PruneStep pruneStep(uint32_t beforeSeconds, PruneCursor& cursor, uint32_t maxTransactions) = 0;
  // Works out, off the ingest path, what lets every reader answer the flows page
  // without reading every transaction, and stores it: the PostgreSQL store's
  // summaries of closed days that have none or a stale one, one day at a time until
  // stop() says so. Returns how many it stored. The SQLite store summarises a block
  // when it seals it: nothing to do here.
  virtual uint64_t storeSummaries(const std::function<bool()>& stop) {
    (void)stop;
    return 0;
  }
  // Asks a storeSummaries running on another thread to end soon (it may then throw);
  // for a store that serves that call alone.
  virtual void interruptSummaries() {}
  // A check short enough for every start of a server. The SQLite store reads its
  // catalogue, opens every block and runs SQLite's quick check on the head. The
  // PostgreSQL store has none (its server looks after its files): always clean.
  virtual CheckReport quickCheck() { return {}; }
  // A consistent copy of the store, taken while it is written, in dest (which must not
  // exist): the SQLite store copies each block with VACUUM INTO and then writes the
  // catalogue. Throws std::runtime_error on failure. The PostgreSQL store has none:
  // back it up with pg_dump.
  virtual void backupTo(const std::string& dest);
};

// A backend: every role at once. Each user takes only the role it needs.
class Store : public StoreAppender, public StoreReader, public StoreMaintenance {};

// How a store is opened. A reader never creates, upgrades or writes a store: it
// fails when there is none, or when it has a layout other than this program's.
enum class StoreAccess { ReadWrite, ReadOnly };

// When the embedded store closes its head block and starts the next one: at this many
// events, or when the head is this old (and holds an event). A million events keep
// the head's indexes small enough to stay in memory while it takes writes; an hour
// is the grain of retention.
struct BlockStoreOptions {
  uint64_t blockEvents = 1000000;
  uint32_t blockSeconds = 3600;
  // Link rows of a block without a link index (the head) that a reader maps in memory
  // (16 bytes a slot) to find a flow's links; the links of a larger one are read whole.
  uint64_t linkMapRows = 4000000;
};
// The defaults, or TTSERVER_BLOCK_EVENTS and TTSERVER_BLOCK_SECONDS when they are set.
BlockStoreOptions blockStoreOptions();

// The embedded store: a directory of SQLite blocks (a single-file store of an earlier
// version is upgraded into one when a writer opens it). Throws std::runtime_error
// when the store cannot be opened or set up, is damaged, or has a newer shape.
std::unique_ptr<Store> openSqliteStore(const std::string& path, StoreAccess access = StoreAccess::ReadWrite);
std::unique_ptr<Store> openSqliteStore(const std::string& path, StoreAccess access, const BlockStoreOptions& options);

// A PostgreSQL database that several servers may share, by a libpq connection URI
// ("postgresql://..."). Creates or upgrades the schema; throws std::runtime_error when
// the database cannot be reached or holds a schema newer than this program knows.
std::unique_ptr<Store> openPostgresStore(const std::string& uri, StoreAccess access = StoreAccess::ReadWrite);
bool isPostgresUri(const std::string& db);  // "postgresql://..." or "postgres://..."
// The store that --db names: a PostgreSQL URI, or else the path of a SQLite file.
std::unique_ptr<Store> openStore(const std::string& db, StoreAccess access = StoreAccess::ReadWrite);

// Derived identifiers of an event, shared by every store.
std::string flowIdOf(const Event& event);  // "FlowID=<id>" in the vertical link id
std::string valueOf(const ValueList& list, const std::string& name);  // first entry or ""
std::string sfidOf(const Event& event);    // "SFID=<id>," in the horizontal link id
// The same without copies: views into the event, valid while it lives.
std::string_view flowIdView(const Event& event);
std::string_view valueView(const ValueList& list, std::string_view name);
std::string_view sfidView(const Event& event);

}  // namespace trelmon::tt
