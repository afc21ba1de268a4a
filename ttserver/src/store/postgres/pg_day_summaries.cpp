// Day summaries of the flows page; the rules are in pg_day_summaries.h.
#include "store/postgres/pg_day_summaries.h"

#include <algorithm>
#include <ctime>
#include <iterator>

#include "store/postgres/pg_stored_summaries.h"
#include "store/postgres/pg_summaries.h"

namespace trelmon::tt::pg {
namespace {

// Reads whose summaries changed under them before the general answer is taken instead.
constexpr int kAttempts = 3;

std::string dayStart(int64_t day) { return std::to_string(day * kDaySeconds); }

}  // namespace

// In one snapshot: the stamps, and every transaction of the day folded.
DaySummary DaySummaries::summarize(int64_t day) {
  c_.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  DaySummary out = foldDay(c_, day);
  c_.exec("COMMIT");
  return out;
}

void DaySummaries::refresh(const std::vector<int64_t>& closed) {
  const std::string bad = badFrameStamp(c_);
  const std::map<int64_t, std::string> late = lateStamps(c_, closed);
  std::vector<int64_t> wanted;
  for (const auto& [day, stamp] : late) {
    auto it = days_.find(day);
    if (it == days_.end() || !it->second.freshAt(stamp, bad)) wanted.push_back(day);
  }
  if (wanted.empty()) return;
  std::map<int64_t, DaySummary> stored = loadDaySummaries(c_, wanted);
  for (int64_t day : wanted) {
    auto s = stored.find(day);
    if (s != stored.end() && s->second.freshAt(late.at(day), bad))
      days_[day] = std::move(s->second);
    else
      days_[day] = summarize(day);
  }
}

void DaySummaries::foldLive(int64_t liveFrom, const std::optional<std::string>& flowName, FlowDigestTable& table) {
  Conditions c;
  // The open days' shares, and each summarised day's shares of its edges, read from
  // that day's partition alone.
  c.from = "(SELECT * FROM transactions WHERE first_seconds >= " + dayStart(liveFrom);
  for (const auto& [day, summary] : days_) {
    if (summary.edges.empty()) continue;
    std::vector<std::string> ids;
    for (const std::string& id : summary.edges) ids.push_back(hex(id));
    c.from += " UNION ALL SELECT * FROM " + partitionOf("transactions", day) +
              " WHERE flow_id IN (SELECT decode(x, 'hex') FROM unnest(" + c.param({textArray(ids)}) +
              "::text[]) AS x)";
  }
  c.from += ") AS s";
  if (flowName && !flowName->empty())
    c.onFolded("f.flow_name = " + c.param(bin(*flowName)));
  else if (flowName)
    c.onFolded("f.flow_name IS NULL");  // "" names the transactions without a name
  c_.eachRow(c.sql(""), c.params, [&](const Result& r, int i) { table.add(summaryOfRow(r, i)); });
}

std::optional<FlowDigests> DaySummaries::digests(const std::optional<std::string>& flowName, size_t maxNames) {
  const int64_t liveFrom = firstLiveDay(static_cast<int64_t>(std::time(nullptr)));
  std::vector<int64_t> closed;
  for (int64_t day : partitions_.attachedDays())
    if (day < liveFrom) closed.push_back(day);
  for (auto it = days_.begin(); it != days_.end();)
    it = std::binary_search(closed.begin(), closed.end(), it->first) ? std::next(it) : days_.erase(it);

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    refresh(closed);
    // The summaries and the live rows in one snapshot, in which no summary is stale.
    c_.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    bool allFresh = true;
    const std::string badNow = badFrameStamp(c_);
    for (const auto& [day, stamp] : lateStamps(c_, closed))
      allFresh = allFresh && days_.at(day).freshAt(stamp, badNow);
    if (!allFresh) {
      c_.exec("COMMIT");
      continue;
    }
    FlowDigestTable table(maxNames);
    foldLive(liveFrom, flowName, table);
    c_.exec("COMMIT");
    uint64_t omitted = 0;
    for (const auto& [day, summary] : days_) {
      omitted += summary.omitted;
      if (flowName) {
        auto f = summary.flows.find(*flowName);
        if (f != summary.flows.end()) table.add(f->second);
      } else {
        for (const auto& entry : summary.flows) table.add(entry.second);
      }
    }
    FlowDigests out = table.finish();
    out.omittedTransactions += flowName ? 0 : omitted;
    return out;
  }
  return std::nullopt;
}

}  // namespace trelmon::tt::pg
