// ingest_bench: events stored per second by ttserver (SQLite store) for the plug-in's
// real events delivered through libevsink.so at full rate; ttserver's CPU per stored
// event and peak memory; the same rows through a bare SQLite loop into the same layout
// (the baseline, same run: the head block of a new store); and the rate into a store
// that already holds many events (written directly as sealed blocks) against the rate
// into an empty one. Bytes ttserver wrote per event (by the last acknowledgement, and
// once the seals of the blocks the run rolled over are done) and the store's disk per
// event too.
// On the full store then: lookups by FlowID with the blocks' key filters and without,
// and retention of its oldest day beside a writer, against the writer alone.
//
// usage: ingest_bench [--events N] [--prefill N] [--store DIR] [--queue N] [--record-messages N]
//                     [--against TTSERVER] [--rounds N]
//   --events N           events delivered per measured run (default 500000)
//   --prefill N          events in the full store (default 10000000; 0 skips that run)
//   --store DIR          a store store_prefill made, taken as the full store instead of
//                        prefilling one (it is written to, its blocks lose their key
//                        filters for the lookups without them, its oldest day is dropped)
//   --queue N            the tracking library's queue_size (default 1000, the plug-in's)
//   --record-messages N  messages per brokersim thread in the recording (default 1000)
//   --against TTSERVER   also deliver into empty stores through another ttserver binary
//                        (another build), alternating with this build's --rounds N times
//   --rounds N           rounds of that comparison (default 3)
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <filesystem>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "bare_rows.h"
#include "prefill.h"
#include "recording.h"
#include "process_stats.h"
#include "operations/prune.h"
#include "server_process.h"
#include "temp_root.h"
#include "tracking/tracking_api.h"
#include "ttstore/store.h"
#include "ttwire.h"

using namespace trelmon::testing;
using trelmon::tt::Event;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User and system CPU seconds of a process so far.
double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The bytes the store's files take on disk.
uint64_t diskBytes(const std::string& db) {
  uint64_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(db, ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0) n += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return n;
}

// Bytes a process has caused to be written to storage so far (/proc/PID/io).
uint64_t writeBytesOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value)
    if (key == "write_bytes:") return value;
  return 0;
}

// The store's catalogue as text ("" before there is one).
std::string catalogueText(const std::string& db) {
  std::ifstream in(db + "/catalogue");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool catalogueSays(const std::string& db, const char* word) { return catalogueText(db).find(word) != std::string::npos; }

int sealedBlocks(const std::string& db) {
  const std::string text = catalogueText(db);
  int n = 0;
  for (size_t at = text.find(" sealed "); at != std::string::npos; at = text.find(" sealed ", at + 1)) ++n;
  return n;
}

struct Delivery {
  double perSecond = 0;     // events until every one is acknowledged (committed)
  double cpuMicros = 0;     // ttserver's CPU per stored event
  long peakKb = 0;          // ttserver's VmHWM
  uint64_t stored = 0;      // event rows the run added
  double writtenPerEvent = 0;  // bytes ttserver wrote to storage per stored event, by the last acknowledgement
  double sealedPerEvent = 0;   // the same once the seals of the blocks it rolled over are done
  int seals = 0;               // blocks rolled over (and sealed) during the run
  double diskPerEvent = 0;     // the store's disk use per event it holds, at the end
  bool acknowledged = false;
};

// Every event through the tracking library into a ttserver on db.
// exe: the ttserver to run; empty for this build's.
Delivery deliver(const std::string& db, const std::vector<Event>& events, uint16_t queue,
                 const std::string& exe = "") {
  Delivery d;
  const uint64_t before = ingest::eventRows(db);
  const int sealedAtStart = sealedBlocks(db);
  ServerProcess server(db);
  if (!exe.empty()) server.executable(exe);
  if (!server.start()) {
    std::fprintf(stderr, "ingest_bench: ttserver did not start: %s\n", server.startLine().c_str());
    return d;
  }
  std::string address = server.address();
  ConnectionSettings s{};
  s.server = address.c_str();
  s.connect_timeout = 5000;
  s.connect_retry_interval = 100;
  s.queue_size = queue;
  if (WOKA_init(&s) != 0) return d;
  const double cpu0 = cpuSecondsOf(server.pid());
  const uint64_t written0 = writeBytesOf(server.pid());
  const auto start = Clock::now();
  for (const Event& e : events) {
    trelmon::tt::RecordHolder holder(e);
    while (WOKA_track(&s, &holder.record()) != 0) {
    }
  }
  d.acknowledged = WOKA_shutdown(&s) == 0;  // returns once every event is acknowledged
  d.perSecond = static_cast<double>(events.size()) / seconds(Clock::now() - start);
  const double cpu = cpuSecondsOf(server.pid()) - cpu0;
  d.peakKb = vmHwmKb(server.pid());
  const uint64_t written = writeBytesOf(server.pid()) - written0;
  // The seals of the blocks the run rolled over run on after the last acknowledgement:
  // their writes count once they are done.
  const auto sealDeadline = Clock::now() + std::chrono::minutes(5);
  while (catalogueSays(db, " sealing ") && Clock::now() < sealDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  d.seals = sealedBlocks(db) - sealedAtStart;
  const bool sealsDone = !catalogueSays(db, " sealing ");
  const uint64_t writtenWithSeals = writeBytesOf(server.pid()) - written0;
  server.stop(SIGTERM);
  const uint64_t after = ingest::eventRows(db);
  d.stored = after - before;
  d.writtenPerEvent = d.stored > 0 ? static_cast<double>(written) / static_cast<double>(d.stored) : 0;
  d.sealedPerEvent = d.stored > 0 && sealsDone ? static_cast<double>(writtenWithSeals) / static_cast<double>(d.stored) : 0;
  d.diskPerEvent = after > 0 ? static_cast<double>(diskBytes(db)) / static_cast<double>(after) : 0;
  d.cpuMicros = d.stored > 0 ? cpu * 1e6 / static_cast<double>(d.stored) : 0;
  return d;
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Bare {
  double perSecond = 0;
  double cpuMicros = 0;  // per event
};

Bare bareLoop(const std::string& db, const std::vector<Event>& events, size_t batch) {
  ingest::BareWriter writer(db);
  const auto start = Clock::now();
  const double cpu0 = threadCpuSeconds();
  writer.write(events, batch);
  const double n = static_cast<double>(events.size());
  return Bare{n / seconds(Clock::now() - start), (threadCpuSeconds() - cpu0) * 1e6 / n};
}

// The longest commit of 1000-event batches a writer of the store makes, for
// minSeconds at least, while during() runs beside it (or alone); the writer's time
// goes to ranSeconds.
double longestCommitMs(trelmon::tt::Store& store, const std::vector<Event>& events, uint8_t tag, uint64_t& seq,
                       const std::function<void()>& during, double minSeconds, double& ranSeconds) {
  std::atomic<bool> done{false};
  std::thread beside([&] {
    during();
    done = true;
  });
  double longest = 0;
  trelmon::tt::SessionId session{};
  session.fill(tag);
  const auto start = Clock::now();
  for (size_t at = 0; !done || seconds(Clock::now() - start) < minSeconds; at = (at + 1000) % (events.size() - 1000)) {
    std::vector<trelmon::tt::IncomingEvent> batch;
    for (size_t i = at; i < at + 1000; ++i) batch.push_back({session, seq++, events[i]});
    const auto t = Clock::now();
    store.insertBatch(batch);
    longest = std::max(longest, seconds(Clock::now() - t) * 1000);
  }
  beside.join();
  ranSeconds = seconds(Clock::now() - start);
  return longest;
}

struct CatalogueLine {
  uint64_t number = 0;
  std::string state;
  uint32_t first = 0, last = 0;
  uint64_t events = 0;
};

std::vector<CatalogueLine> catalogueLines(const std::string& db) {
  std::ifstream in(db + "/catalogue");
  std::vector<CatalogueLine> lines;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string word;
    CatalogueLine c;
    int64_t created = 0;
    uint64_t transactions = 0;
    if (words >> word && word == "block" && words >> c.number >> c.state >> created >> c.first >> c.last >> c.events >>
        transactions)
      lines.push_back(c);
  }
  return lines;
}

// Retention of the store's oldest day (the sealed blocks whose events all came in the
// day after the oldest event), as ttserver prune runs it, beside a writer of 1000-event
// batches. Timed: until the blocks are gone from every read (the step that takes them
// out of the catalogue), until their files are gone (the end of the pass), and the
// writer's longest commit against the same writer alone.
void retention(const std::string& db, const std::vector<Event>& events) {
  const std::vector<CatalogueLine> before = catalogueLines(db);
  if (before.empty() || before.front().state != "sealed") {
    std::printf("  retention: no sealed block to drop\n");
    return;
  }
  const uint32_t cut = before.front().first + 86400;
  uint64_t blocks = 0, bytes = 0;
  for (const CatalogueLine& c : before) {
    if (c.state != "sealed" || c.last >= cut) continue;
    ++blocks;
    char name[32];
    std::snprintf(name, sizeof name, "/%06llu.block", static_cast<unsigned long long>(c.number));
    std::error_code ec;
    bytes += std::filesystem::file_size(db + name, ec);
  }
  auto store = trelmon::tt::openSqliteStore(db);
  uint64_t seq = 1;
  double goneMs = 0, removedMs = 0, ran = 0;
  uint64_t dropped = 0;
  // The writer alone before and after the drop: how far the longest commit swings by
  // itself on this machine.
  const double aloneBefore = longestCommitMs(*store, events, 0xE1, seq, [] {}, 2.0, ran);
  const double beside = longestCommitMs(*store, events, 0xE1, seq, [&] {
    auto pruner = trelmon::tt::openSqliteStore(db);
    trelmon::tt::PruneCounters counters;
    std::mutex stopMutex;
    const bool stop = false;
    // As ttserver prune runs it: the pass's first step takes the blocks out of the
    // catalogue, the rest free their files. Taken apart here to time the first.
    const auto t = Clock::now();
    trelmon::tt::PruneCursor cursor;
    dropped = pruner->pruneStep(cut, cursor, trelmon::tt::kPruneStepTransactions).events;
    goneMs = seconds(Clock::now() - t) * 1000;
    trelmon::tt::prunePass(*pruner, cut, counters, stop, stopMutex);
    removedMs = seconds(Clock::now() - t) * 1000;
  }, 2.0, ran);
  // As long as beside it (the longest of more commits is longer by itself).
  const double besideSeconds = ran;
  const double aloneAfter = longestCommitMs(*store, events, 0xE1, seq, [] {}, besideSeconds, ran);
  std::printf("  retention of the oldest day: %llu blocks (%llu events, %.0f MB): gone from reads in %.1f ms, "
              "files removed in %.0f ms; longest writer commit (1000 events) %.1f ms beside it (%.1f s), alone %.1f "
              "ms before (2 s) and %.1f ms after\n",
              static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(dropped), bytes / 1e6, goneMs,
              removedMs, beside, besideSeconds, aloneBefore, aloneAfter);
}

// The mean time of a lookup by FlowID (a whole transaction) over the store's
// blocks, for flows of its oldest block and for flows it does not hold.
std::pair<double, double> lookupMs(const std::string& db, const std::vector<std::string>& held) {
  auto store = trelmon::tt::openSqliteStore(db, trelmon::tt::StoreAccess::ReadOnly);
  store->transaction("warm");  // opens every block
  auto mean = [&](const std::function<std::string(size_t)>& flow) {
    const auto t = Clock::now();
    size_t found = 0;
    for (size_t i = 0; i < held.size(); ++i) found += store->transaction(flow(i)) ? 1 : 0;
    (void)found;
    return seconds(Clock::now() - t) * 1000 / static_cast<double>(held.size());
  };
  return {mean([&](size_t i) { return held[i]; }), mean([](size_t i) { return "absent-" + std::to_string(i); })};
}

// Lookups with the blocks' key filters, then with them taken away (as in blocks sealed
// without one).
void lookups(const std::string& db, const std::vector<std::string>& held) {
  const auto [heldWith, absentWith] = lookupMs(db, held);
  uint64_t blocks = 0;
  for (const auto& entry : std::filesystem::directory_iterator(db)) {
    if (entry.path().extension() != ".block") continue;
    sqlite3* h = nullptr;
    if (sqlite3_open(entry.path().c_str(), &h) == SQLITE_OK &&
        sqlite3_exec(h, "DROP TABLE IF EXISTS key_filter", nullptr, nullptr, nullptr) == SQLITE_OK)
      ++blocks;
    sqlite3_close(h);
  }
  const auto [heldWithout, absentWithout] = lookupMs(db, held);
  std::printf("  lookup by FlowID over %llu blocks: %.2f ms (a flow of the oldest block), %.2f ms (absent) with "
              "key filters; %.2f and %.2f ms without\n", static_cast<unsigned long long>(blocks), heldWith,
              absentWith, heldWithout, absentWithout);
}

void report(const char* what, const Delivery& d) {
  std::printf("  %-34s %8.0f events/s, ttserver %.2f us CPU/event, peak %ld kB, stored %llu%s\n", what,
              d.perSecond, d.cpuMicros, d.peakKb, static_cast<unsigned long long>(d.stored),
              d.acknowledged ? "" : " (NOT all acknowledged)");
  std::printf("  %-34s %8.0f bytes written per event stored, %.0f bytes on disk per event held\n", "",
              d.writtenPerEvent, d.diskPerEvent);
  if (d.seals > 0 && d.sealedPerEvent > 0)
    std::printf("  %-34s %8.0f bytes written per event stored counting the %d seals of the run\n", "",
                d.sealedPerEvent, d.seals);
  else if (d.seals > 0)
    std::printf("  %-34s the run's %d seals did not finish within 5 minutes\n", "", d.seals);
}

// This build's ttserver and another alternately, each into an empty store: the
// other's rate and CPU per event as ratios of this one's, round by round.
bool compare(const std::string& dir, const std::vector<Event>& events, uint16_t queue, const std::string& other,
             long rounds) {
  std::printf("against %s, %ld rounds alternating (this build first in odd rounds):\n", other.c_str(), rounds);
  bool ok = true;
  std::vector<double> cpuRatios, rateRatios;
  for (long r = 0; r < rounds; ++r) {
    const std::string n = std::to_string(r);
    Delivery mine, theirs;
    if (r % 2 == 0) {
      mine = deliver(dir + "/this-" + n + ".db", events, queue);
      theirs = deliver(dir + "/other-" + n + ".db", events, queue, other);
    } else {
      theirs = deliver(dir + "/other-" + n + ".db", events, queue, other);
      mine = deliver(dir + "/this-" + n + ".db", events, queue);
    }
    report("this build:", mine);
    report("the other:", theirs);
    ok = ok && mine.acknowledged && theirs.acknowledged && mine.stored == events.size() &&
         theirs.stored == events.size();
    if (mine.cpuMicros > 0 && theirs.perSecond > 0) {
      cpuRatios.push_back(mine.cpuMicros / theirs.cpuMicros);
      rateRatios.push_back(mine.perSecond / theirs.perSecond);
      std::printf("  round %ld: CPU per event this/other %.2f, rate this/other %.2f\n", r + 1, cpuRatios.back(),
                  rateRatios.back());
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::printf("  median over %zu rounds: CPU per event this/other %.2f, rate this/other %.2f\n", cpuRatios.size(),
              median(cpuRatios), median(rateRatios));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, long> opt = {{"--events", 500000}, {"--prefill", 10000000}, {"--queue", 1000},
                                     {"--record-messages", 1000}, {"--rounds", 3}};
  std::string given;    // --store
  std::string against;  // --against
  for (int i = 1; i < argc; i += 2) {
    if ((std::strcmp(argv[i], "--store") == 0 || std::strcmp(argv[i], "--against") == 0) && i + 1 < argc) {
      (std::strcmp(argv[i], "--store") == 0 ? given : against) = argv[i + 1];
      continue;
    }
    if (opt.count(argv[i]) == 0 || i + 1 == argc) {
      std::fprintf(stderr, "ingest_bench: unknown option, or one without its number: %s\n", argv[i]);
      return 2;
    }
    opt[argv[i]] = std::atol(argv[i + 1]);
  }
  if (opt["--events"] < 1 || opt["--prefill"] < 0 || opt["--queue"] < 1 || opt["--queue"] > 65535 ||
      opt["--record-messages"] < 1 || opt["--rounds"] < 1) {
    std::fprintf(stderr, "ingest_bench: --events, --queue (up to 65535), --record-messages and --rounds take a "
                         "positive number, --prefill zero or more\n");
    return 2;
  }
  const size_t count = static_cast<size_t>(opt["--events"]);
  const uint16_t queue = static_cast<uint16_t>(opt["--queue"]);
  TempRoot root;
  const char* sourceEnv = std::getenv("TRELMON_SOURCE_DIR");
  const std::string source = sourceEnv != nullptr ? sourceEnv : TRELMON_SOURCE_DIR_DEFAULT;
  std::string why;
  std::vector<Event> sample =
      ingest::recordPluginEvents(build_dir(), source, root.path(), opt["--record-messages"], why);
  if (sample.empty()) {
    std::fprintf(stderr, "ingest_bench: recording failed: %s\n", why.c_str());
    return 1;
  }
  size_t frameBytes = 0;
  for (const Event& e : sample) {
    trelmon::tt::RecordHolder holder(e);
    std::string frame;
    trelmon::tt::encodeEvent(holder.record(), 1, frame);
    frameBytes += frame.size();
  }
  std::ifstream loadavg("/proc/loadavg");
  std::string load;
  std::getline(loadavg, load);
  std::printf("ingest_bench: load average at start (other work on the machine shares its cores): %s\n",
              load.c_str());
  std::printf("ingest_bench: recorded %zu plug-in events (brokersim, 2 threads x %ld messages, every example), "
              "%.0f bytes a frame on average\n",
              sample.size(), opt["--record-messages"], static_cast<double>(frameBytes) / sample.size());

  const std::vector<Event> events = ingest::workload(sample, count, 0);
  const Delivery empty = deliver(root.path() + "/empty.db", events, queue);
  const Bare bare = bareLoop(root.path() + "/bare.db", events, 8192);
  const Bare bareWindow = bareLoop(root.path() + "/bare-window.db", events, queue);
  std::printf("%zu events, queue_size %u\n", count, queue);
  report("into an empty store:", empty);
  std::printf("  bare SQLite loop, same rows and layout, 8192 a commit: %8.0f events/s, %.2f us CPU/event\n",
              bare.perSecond, bare.cpuMicros);
  std::printf("  the same committing %5u rows at a time (one window):  %8.0f events/s, %.2f us CPU/event\n", queue,
              bareWindow.perSecond, bareWindow.cpuMicros);
  std::printf("  ratio ttserver/bare loop: %.2f (window-sized commits: %.2f); CPU per event bare/ttserver: %.2f\n",
              empty.perSecond / bare.perSecond, empty.perSecond / bareWindow.perSecond,
              bare.cpuMicros / empty.cpuMicros);

  bool ok = empty.acknowledged && empty.stored == count;
  if (!against.empty()) ok = compare(root.path(), events, queue, against, opt["--rounds"]) && ok;
  size_t full = static_cast<size_t>(opt["--prefill"]);
  if (!given.empty()) {
    full = ingest::eventRows(given);
    std::printf("  the full store: %s, %zu events\n", given.c_str(), full);
  }
  if (full > 0) {
    const std::string db = given.empty() ? root.path() + "/full.db" : given;
    if (given.empty()) {
      const auto t = Clock::now();
      const size_t blockEvents = trelmon::tt::blockStoreOptions().blockEvents;
      const unsigned jobs = ingest::prefillJobs();
      ingest::prefill(db, sample, full, 1000000, blockEvents, jobs);
      const double took = seconds(Clock::now() - t);
      std::printf("  prefilled a store with %zu events (bare loop, sealed blocks of %zu, %u at once) in %.1f s: "
                  "%.0f events/s\n", full, blockEvents, jobs, took, static_cast<double>(full) / took);
    }
    const Delivery into = deliver(db, events, queue);
    char what[64];
    std::snprintf(what, sizeof what, "into a store of %zu events:", full);
    report(what, into);
    std::printf("  ratio full/empty: %.2f\n", into.perSecond / empty.perSecond);
    std::vector<std::string> held;
    for (const Event& e : ingest::workload(sample, 2000, 1000000))
      if (held.size() < 200 && !trelmon::tt::flowIdView(e).empty()) held.emplace_back(trelmon::tt::flowIdView(e));
    lookups(db, held);
    retention(db, events);
    ok = ok && into.acknowledged && into.stored == count;
  }
  return ok ? 0 : 1;
}
