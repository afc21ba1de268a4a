// Rate-limited lines on stderr.
#include "ingest/throttled_log.h"

#include <cstdio>

namespace trelmon::tt {
namespace {
constexpr std::chrono::seconds kInterval{1};
}  // namespace

void logLine(const std::string& text) {
  std::fprintf(stderr, "ttserver: %s\n", text.c_str());
  std::fflush(stderr);
}

void ThrottledLog::write(const std::string& kind, const std::string& text, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Kind& k = kinds_[kind];
  // A line prints at once only if none of its kind is held back and a second has passed. Lines at
  // 0, 0.3, 0.7 and 1.2 s: the first prints, the next two are counted, and at 1.2 s the count
  // reaches 3 and one summary line shows the 1.2 s text.
  if (k.heldBack == 0 && now - k.lastPrinted >= kInterval) {
    logLine(kind + ": " + text);
    k.lastPrinted = now;
    return;
  }
  ++k.heldBack;
  k.lastText = text;
  if (now - k.lastPrinted >= kInterval) printHeldBack(kind, k, now);
}

void ThrottledLog::flush(Clock::time_point now, bool force) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without force, only kinds whose last printed line is at least a second old are summarized.
  for (auto& [kind, k] : kinds_)
    if (k.heldBack > 0 && (force || now - k.lastPrinted >= kInterval)) printHeldBack(kind, k, now);
}

void ThrottledLog::printHeldBack(const std::string& kind, Kind& k, Clock::time_point now) {
  logLine(kind + ": " + std::to_string(k.heldBack) + " more since the last such line; the last: " + k.lastText);
  k.heldBack = 0;
  k.lastText.clear();
  // The summary counts as this kind's line for the second, so the next line waits another second.
  k.lastPrinted = now;
}

}  // namespace trelmon::tt
