// Closed days' summaries: worked out and stored by a writer, loaded by readers.
#include "store/postgres/pg_stored_summaries.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "store/postgres/pg_summary_codec.h"

namespace trelmon::tt::pg {
namespace {

// The lock a server holds while it works out and stores one day's summary: keyed by
// "ttsm" (in ASCII) and the day.
constexpr const char* kDayLock = "SELECT pg_try_advisory_xact_lock(1953788781, $1::integer)";

// The stamps of the stored summaries of days, without their digests.
std::map<int64_t, DaySummary> storedStamps(Connection& c, const std::vector<int64_t>& days) {
  std::map<int64_t, DaySummary> out;
  Result r = c.run("SELECT day, late_stamp, bad_stamp, has_open FROM day_summaries WHERE day = ANY($1::bigint[])",
                   {{bigintArray(days)}}, false);
  for (int i = 0; i < r.rows(); ++i) {
    DaySummary& stamps = out[r.number(i, 0)];
    stamps.lateStamp = PQgetvalue(r.get(), i, 1);
    stamps.badStamp = PQgetvalue(r.get(), i, 2);
    stamps.hasOpen = PQgetvalue(r.get(), i, 3)[0] == 't';
  }
  return out;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

// Works out and stores day's summary, unless another server is at it or has just
// stored a fresh one. Read committed: the stamps are read before the fold, so a
// change that lands between them leaves the row stale, never wrong.
bool storeDay(Connection& c, int64_t day) {
  c.exec("BEGIN");
  Result locked = c.run(kDayLock, {{std::to_string(day)}}, false);
  if (PQgetvalue(locked.get(), 0, 0)[0] != 't') {
    c.exec("COMMIT");
    return false;
  }
  const auto stored = storedStamps(c, {day});
  if (stored.count(day) != 0 && stored.at(day).freshAt(lateStamps(c, {day}).at(day), badFrameStamp(c))) {
    c.exec("COMMIT");
    return false;
  }
  const DaySummary summary = foldDay(c, day);
  c.run("INSERT INTO day_summaries(day, late_stamp, bad_stamp, has_open, form, digests, made_ms) "
        "VALUES($1::bigint, $2, $3, $4::boolean, $5::integer, $6, $7::bigint) "
        "ON CONFLICT (day) DO UPDATE SET late_stamp = excluded.late_stamp, bad_stamp = excluded.bad_stamp, "
        "has_open = excluded.has_open, form = excluded.form, digests = excluded.digests, made_ms = excluded.made_ms",
        {{std::to_string(day)}, {summary.lateStamp}, {summary.badStamp}, {summary.hasOpen ? "true" : "false"},
         {std::to_string(kSummaryForm)}, bin(encodeDaySummary(summary)), {std::to_string(nowMs())}},
        false);
  c.exec("COMMIT");
  return true;
}

}  // namespace

uint64_t DaySummaryWriter::storeClosedDays(const std::function<bool()>& stop) {
  const int64_t liveFrom = firstLiveDay(static_cast<int64_t>(std::time(nullptr)));
  const std::set<int64_t> attached = partitions_.attachedDays();
  c_.run("DELETE FROM day_summaries WHERE day <> ALL($1::bigint[])",
         {{bigintArray(std::vector<int64_t>(attached.begin(), attached.end()))}}, false);
  std::vector<int64_t> closed;
  for (int64_t day : attached)
    if (day < liveFrom) closed.push_back(day);
  const std::string bad = badFrameStamp(c_);
  const std::map<int64_t, std::string> late = lateStamps(c_, closed);
  const std::map<int64_t, DaySummary> stored = storedStamps(c_, closed);
  std::map<int64_t, std::string> staleNow;
  uint64_t count = 0;
  for (auto day = closed.rbegin(); day != closed.rend() && !stop(); ++day) {
    auto s = stored.find(*day);
    if (s != stored.end()) {
      if (s->second.freshAt(late.at(*day), bad)) continue;
      const std::string stamps = late.at(*day) + " " + bad;
      auto before = staleAt_.find(*day);
      if (before == staleAt_.end() || before->second != stamps) {
        staleNow[*day] = stamps;  // still changing, or first seen stale: the next pass
        continue;
      }
    }
    if (storeDay(c_, *day)) ++count;
  }
  staleAt_ = std::move(staleNow);
  return count;
}

std::map<int64_t, DaySummary> loadDaySummaries(Connection& c, const std::vector<int64_t>& days) {
  std::map<int64_t, DaySummary> out;
  Result r = c.run("SELECT day, late_stamp, bad_stamp, has_open, digests FROM day_summaries "
                   "WHERE day = ANY($1::bigint[]) AND form = $2::integer",
                   {{bigintArray(days)}, {std::to_string(kSummaryForm)}}, true);
  for (int i = 0; i < r.rows(); ++i) {
    const int64_t day = r.integer(i, 0);
    DaySummary summary;
    summary.lateStamp = r.bytes(i, 1);
    summary.badStamp = r.bytes(i, 2);
    summary.hasOpen = r.truth(i, 3);
    try {
      decodeDaySummary(r.bytes(i, 4), summary);
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "ttserver: day %lld: %s; folding that day instead\n", static_cast<long long>(day),
                   e.what());
      continue;
    }
    out.emplace(day, std::move(summary));
  }
  return out;
}

}  // namespace trelmon::tt::pg
