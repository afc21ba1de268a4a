// A closed day's fold and its stamps.
#include "store/postgres/pg_day_fold.h"

#include "store/postgres/pg_partitions.h"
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

int64_t firstLiveDay(int64_t nowSeconds) { return dayOf(nowSeconds - kSettledAfter) - 1; }

std::string bigintArray(const std::vector<int64_t>& items) {
  std::string out = "{";
  for (int64_t item : items) out += (out.size() > 1 ? "," : "") + std::to_string(item);
  return out + "}";
}

std::string textArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + item;
  return out + "}";
}

std::string badFrameStamp(Connection& c) {
  Result r = c.run("SELECT count(*) || ':' || coalesce(max(id), 0) FROM bad_frames WHERE session IS NOT NULL", {},
                   false);
  return PQgetvalue(r.get(), 0, 0);
}

std::map<int64_t, std::string> lateStamps(Connection& c, const std::vector<int64_t>& days) {
  std::map<int64_t, std::string> out;
  Result r = c.run("SELECT d, (SELECT count(*) || ':' || coalesce(max(id), 0) FROM late_writes w "
                   "WHERE w.day BETWEEN d - 1 AND d + 1) FROM unnest($1::bigint[]) AS d",
                   {{bigintArray(days)}}, false);
  for (int i = 0; i < r.rows(); ++i) out[r.number(i, 0)] = PQgetvalue(r.get(), i, 1);
  return out;
}

DaySummary foldDay(Connection& c, int64_t day) {
  DaySummary out;
  FlowDigestTable table(kNamesPerDay);
  out.lateStamp = lateStamps(c, {day}).at(day);
  out.badStamp = badFrameStamp(c);
  Conditions fold;
  fold.from = sharesOfDay(day);
  fold.extraFold = ", bool_and(alone) AS alone";
  fold.extraColumns = ", f.alone";
  c.eachRow(fold.sql(""), fold.params, [&](const Result& r, int i) {
    TransactionSummary t = summaryOfRow(r, i);
    if (r.truth(i, 13)) {
      out.hasOpen = out.hasOpen || !t.ended;
      table.add(t);
    } else {
      out.edges.push_back(std::move(t.flowId));
    }
  });
  FlowDigests digests = table.finish();
  for (FlowDigest& f : digests.flows) out.flows.emplace(f.name, std::move(f));
  out.omitted = digests.omittedTransactions;
  return out;
}

}  // namespace trelmon::tt::pg
