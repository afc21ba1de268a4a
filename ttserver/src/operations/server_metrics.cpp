// The server's counters and their rendering for a Prometheus scrape.
#include "operations/server_metrics.h"

#include <cstdio>
#include <ctime>

#include "operations/process_metrics.h"

namespace trelmon::tt {

// Converts the duration to seconds and advances past every bound it exceeds, so a value equal to a
// bound lands in that bound's bucket, as Prometheus's "le" requires. For example, 0.003 s passes
// 0.0005, 0.001 and 0.0025 and stops at 0.005, giving bucket 3. Anything above 2.5 s reaches index
// 12, the extra +Inf slot. The three updates are separate relaxed atomics, so a concurrent scrape
// can see a bucket counted before its nanoseconds are added.
void ServerMetrics::recordCommit(std::chrono::nanoseconds took) {
  const double seconds = std::chrono::duration<double>(took).count();
  size_t bucket = 0;
  while (bucket < kCommitBounds.size() && seconds > kCommitBounds[bucket]) ++bucket;
  commitBuckets[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative duration is added as 0 so that the unsigned sum cannot wrap.
  commitNanos.fetch_add(static_cast<uint64_t>(took.count() > 0 ? took.count() : 0), std::memory_order_relaxed);
  lastCommitUnixSeconds.store(static_cast<int64_t>(std::time(nullptr)), std::memory_order_relaxed);
}

// A function-local static is built on the first call, with initialisation the language makes
// thread-safe, and every caller gets the same object.
ServerMetrics& serverMetrics() {
  static ServerMetrics metrics;
  return metrics;
}

namespace {

// Writes the HELP line and then the TYPE line that precede a family's samples in the text format.
void header(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Writes the name, then the labels in braces only when there are any, then a space and the value.
// For example, name x, labels state="a" and value 5 give: x{state="a"} 5.
void sample(std::string& out, const char* name, const std::string& value, const std::string& labels = "") {
  out += name;
  if (!labels.empty()) out += "{" + labels + "}";
  out += " " + value + "\n";
}

void counter(std::string& out, const char* name, const char* help, uint64_t value) {
  header(out, name, "counter", help);
  sample(out, name, std::to_string(value));
}

// "%.9g" keeps up to nine significant digits and drops trailing zeros, so the bound 1.0 prints as
// "1" and 0.0025 prints as "0.0025".
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// The histogram from one reading of the buckets, so that _count agrees with +Inf.
void commitHistogram(std::string& out, const ServerMetrics& m) {
  const char* name = "trelmon_ttserver_batch_commit_seconds";
  header(out, name, "histogram", "Time to commit one batch of events to the store.");
  // The stored per-bucket counts are turned into the cumulative counts that Prometheus expects.
  // For example, stored counts 2, 0 and 3 print as 2, 2 and 5.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < m.commitBuckets.size(); ++i) {
    cumulative += m.commitBuckets[i].load(std::memory_order_relaxed);
    // The slot past the last bound gets the label "+Inf".
    std::string bound = i < ServerMetrics::kCommitBounds.size() ? number(ServerMetrics::kCommitBounds[i]) : "+Inf";
    sample(out, "trelmon_ttserver_batch_commit_seconds_bucket", std::to_string(cumulative), "le=\"" + bound + "\"");
  }
  // The sum is read from its own atomic after the buckets, and is converted from nanoseconds to
  // seconds.
  sample(out, "trelmon_ttserver_batch_commit_seconds_sum",
         number(static_cast<double>(m.commitNanos.load(std::memory_order_relaxed)) / 1e9));
  sample(out, "trelmon_ttserver_batch_commit_seconds_count", std::to_string(cumulative));
}

// The store's parts by state (every state, also those with none), and its newest event.
// The events gauge is left out for a store that cannot count them exactly.
void storeParts(std::string& out, const StoreFigures& f) {
  // Each entry pairs a family with a pointer to a member of StorePartFigures, so one loop writes
  // all three families from the same per-state rows.
  struct Gauge {
    const char* name;
    const char* help;
    uint64_t StorePartFigures::*field;
  };
  for (const Gauge& g : {Gauge{"trelmon_ttserver_store_blocks", "Blocks of the store by state.",
                               &StorePartFigures::parts},
                         Gauge{"trelmon_ttserver_store_block_events", "Events held by the store's blocks, by state.",
                               &StorePartFigures::events},
                         Gauge{"trelmon_ttserver_store_block_bytes",
                               "Bytes on disk of the store's blocks, by state.", &StorePartFigures::bytes}}) {
    if (g.field == &StorePartFigures::events && !f.countsEvents) continue;
    header(out, g.name, "gauge", g.help);
    // One sample per state row, labelled state="..." with the state's text.
    for (const StorePartFigures& part : f.byState)
      sample(out, g.name, std::to_string(part.*g.field), "state=\"" + part.state + "\"");
  }
  if (f.newestEventSeconds) {
    header(out, "trelmon_ttserver_newest_event_timestamp_seconds", "gauge",
           "Time of the newest event in the store (Unix seconds, as the event carries it).");
    char text[32];
    // The newest event time is written with three decimals, which is millisecond resolution.
    std::snprintf(text, sizeof text, "%.3f", *f.newestEventSeconds);
    sample(out, "trelmon_ttserver_newest_event_timestamp_seconds", text);
  }
}

}  // namespace

// Each atomic is loaded once, on its own, so the figures are not one snapshot taken at a single
// instant. The families are written in a fixed order: the counters, then open sessions, the commit
// histogram, then the store's size and parts only when given, then the retention counters, the
// last commit time and the process's own metrics.
std::string renderMetrics(const ServerMetrics& m, std::optional<uint64_t> storeBytes,
                          const std::optional<StoreFigures>& storeFigures) {
  std::string out;
  counter(out, "trelmon_ttserver_events_received_total", "Events decoded from connections and handed to the writer.",
          m.eventsReceived.load());
  counter(out, "trelmon_ttserver_events_stored_total", "Events committed to the store by this server.",
          m.eventsStored.load());
  counter(out, "trelmon_ttserver_duplicate_events_total", "Events dropped because the store already held them.",
          m.duplicatesDropped.load());
  counter(out, "trelmon_ttserver_bad_frames_total", "Malformed frames; each closed its connection.",
          m.badFrames.load());
  header(out, "trelmon_ttserver_open_sessions", "gauge", "Open connections that have named their session.");
  sample(out, "trelmon_ttserver_open_sessions", std::to_string(m.openSessions.load()));
  commitHistogram(out, m);
  if (storeBytes) {
    header(out, "trelmon_ttserver_store_size_bytes", "gauge", "Size of the store on disk.");
    sample(out, "trelmon_ttserver_store_size_bytes", std::to_string(*storeBytes));
  }
  // Without store figures, none of the store's part families appear at all.
  if (storeFigures) storeParts(out, *storeFigures);
  counter(out, "trelmon_ttserver_pruned_transactions_total", "Transactions removed by retention.",
          m.pruned.transactions.load());
  counter(out, "trelmon_ttserver_pruned_events_total", "Events removed by retention.", m.pruned.events.load());
  header(out, "trelmon_ttserver_last_commit_timestamp_seconds", "gauge",
         "When this server last committed events to the store (Unix seconds; 0 before the first).");
  sample(out, "trelmon_ttserver_last_commit_timestamp_seconds", std::to_string(m.lastCommitUnixSeconds.load()));
  // The process's own metrics are appended after the server's, into the same text.
  appendProcessMetrics(out);
  return out;
}

}  // namespace trelmon::tt
