// Day summaries of the flows page; the rules are in pg_day_summaries.h.
#include "store/postgres/pg_day_summaries.h"

#include <algorithm>
#include <ctime>
#include <iterator>

#include "store/postgres/pg_summaries.h"

namespace trelmon::tt::pg {
namespace {

// A write to a day this long after its end is late.
constexpr int64_t kLateAfter = 3600;
// A day is summarised when the day after it ended this long ago: longer than kLateAfter,
// so that servers whose clocks differ by less than the difference agree.
constexpr int64_t kSettledAfter = 7200;
// Names kept per day; the transactions of others are counted.
constexpr size_t kNamesPerDay = 10000;
// Reads whose summaries changed under them before the general answer is taken instead.
constexpr int kAttempts = 3;

std::string arrayOf(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + item;
  return out + "}";
}

std::string dayStart(int64_t day) { return std::to_string(day * kDaySeconds); }

// The shares of day, each with whether its transaction has no share in the day before
// or after (alone): one join with the FlowIDs of both, rather than a probe a row.
std::string sharesOfDay(int64_t day) {
  auto within = [](int64_t d) {
    return "(first_seconds >= " + dayStart(d) + " AND first_seconds < " + dayStart(d + 1) + ")";
  };
  return "(SELECT t.*, n.flow_id IS NULL AS alone FROM transactions t LEFT JOIN "
         "(SELECT DISTINCT flow_id FROM transactions WHERE " + within(day - 1) + " OR " + within(day + 1) +
         ") n ON n.flow_id = t.flow_id WHERE " + within(day) + ") AS s";
}

}  // namespace

bool isLateDay(int64_t day, int64_t nowSeconds) { return (day + 1) * kDaySeconds + kLateAfter <= nowSeconds; }

// Bad frames that name a session: a new one may fail a transaction that has not ended.
std::string DaySummaries::badFrameStamp() {
  Result r = c_.run("SELECT count(*) || ':' || coalesce(max(id), 0) FROM bad_frames WHERE session IS NOT NULL", {},
                    false);
  return PQgetvalue(r.get(), 0, 0);
}

bool DaySummaries::fresh(const Day& day, const std::string& lateStamp, const std::string& badStamp) const {
  return day.lateStamp == lateStamp && (!day.hasOpen || day.badStamp == badStamp);
}

std::map<int64_t, std::string> DaySummaries::stamps(const std::vector<int64_t>& days) {
  std::vector<std::string> items;
  for (int64_t d : days) items.push_back(std::to_string(d));
  std::map<int64_t, std::string> out;
  Result r = c_.run("SELECT d, (SELECT count(*) || ':' || coalesce(max(id), 0) FROM late_writes w "
                    "WHERE w.day BETWEEN d - 1 AND d + 1) FROM unnest($1::bigint[]) AS d",
                    {{arrayOf(items)}}, false);
  for (int i = 0; i < r.rows(); ++i) out[r.number(i, 0)] = PQgetvalue(r.get(), i, 1);
  return out;
}

// In one snapshot: the stamp, and every transaction of the day folded from its shares
// of the day, with whether it has shares in a neighbouring day.
DaySummaries::Day DaySummaries::summarize(int64_t day) {
  Day out;
  FlowDigestTable table(kNamesPerDay);
  c_.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  out.lateStamp = stamps({day}).at(day);
  out.badStamp = badFrameStamp();
  Conditions c;
  c.from = sharesOfDay(day);
  c.extraFold = ", bool_and(alone) AS alone";
  c.extraColumns = ", f.alone";
  c_.eachRow(c.sql(""), c.params, [&](const Result& r, int i) {
    TransactionSummary t = summaryOfRow(r, i);
    if (r.truth(i, 13)) {
      out.hasOpen = out.hasOpen || !t.ended;
      table.add(t);
    } else {
      out.edges.push_back(std::move(t.flowId));
    }
  });
  c_.exec("COMMIT");
  FlowDigests digests = table.finish();
  for (FlowDigest& f : digests.flows) out.flows.emplace(f.name, std::move(f));
  out.omitted = digests.omittedTransactions;
  return out;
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
              " WHERE flow_id IN (SELECT decode(x, 'hex') FROM unnest(" + c.param({arrayOf(ids)}) + "::text[]) AS x)";
  }
  c.from += ") AS s";
  if (flowName && !flowName->empty())
    c.onFolded("f.flow_name = " + c.param(bin(*flowName)));
  else if (flowName)
    c.onFolded("f.flow_name IS NULL");  // "" names the transactions without a name
  c_.eachRow(c.sql(""), c.params, [&](const Result& r, int i) { table.add(summaryOfRow(r, i)); });
}

std::optional<FlowDigests> DaySummaries::digests(const std::optional<std::string>& flowName, size_t maxNames) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const int64_t liveFrom = dayOf(now - kSettledAfter) - 1;  // the first day not summarised
  std::vector<int64_t> closed;
  for (int64_t day : partitions_.attachedDays())
    if (day < liveFrom) closed.push_back(day);
  for (auto it = days_.begin(); it != days_.end();)
    it = std::binary_search(closed.begin(), closed.end(), it->first) ? std::next(it) : days_.erase(it);

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string bad = badFrameStamp();
    for (const auto& [day, stamp] : stamps(closed)) {
      auto it = days_.find(day);
      if (it == days_.end() || !fresh(it->second, stamp, bad)) days_[day] = summarize(day);
    }
    // The summaries and the live rows in one snapshot, in which no summary is stale.
    c_.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    bool allFresh = true;
    const std::string badNow = badFrameStamp();
    for (const auto& [day, stamp] : stamps(closed)) allFresh = allFresh && fresh(days_.at(day), stamp, badNow);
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
