// The exported functions of the tracking library. The state of a connection belongs to
// the ConnectionSettings object its caller owns; no exception leaves this file.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "config.h"
#include "counts.h"
#include "link.h"
#include "resender.h"
#include "tracking/tracking_api.h"

using trelmon::evsink::Link;
using trelmon::evsink::LinkSettings;
namespace ev = trelmon::evsink;

namespace {

constexpr int32_t kLibraryVersion = 0;
constexpr int kDefaultTimeoutMs = 5000;
constexpr size_t kDefaultQueue = 1000;

std::mutex gLinksMutex;  // guards gLinks only; never held across a network call
// The map is allocated once and never deleted, so static destruction at exit never tears it down
// under a caller.
std::unordered_map<const ConnectionSettings*, std::shared_ptr<Link>>& links() {
  static auto* map = new std::unordered_map<const ConnectionSettings*, std::shared_ptr<Link>>();
  return *map;
}

// Removes the entry under the lock and hands ownership to the caller, so close, which can wait on
// the network, runs with the mutex released.
std::shared_ptr<Link> takeLink(const ConnectionSettings* settings) {
  std::lock_guard<std::mutex> lock(gLinksMutex);
  auto it = links().find(settings);
  if (it == links().end()) return nullptr;
  std::shared_ptr<Link> link = std::move(it->second);
  links().erase(it);
  return link;
}

// Returns a copy of the shared pointer, so a link found here stays alive while its caller uses it,
// even if shutdown takes it out of the map meanwhile.
std::shared_ptr<Link> findLink(const ConnectionSettings* settings) {
  std::lock_guard<std::mutex> lock(gLinksMutex);
  auto it = links().find(settings);
  return it == links().end() ? nullptr : it->second;
}

}  // namespace

extern "C" {

WOKA_API int32_t WOKA_check_version_(int32_t version) {
  return version == kLibraryVersion ? ev::kOk : ev::kBadVersion;
}

WOKA_API int32_t WOKA_init(ConnectionSettings* settings) {
  try {
    if (settings == nullptr) return ev::kBadArgument;
    LinkSettings ls;
    if (!ev::parseAddress(settings->server, ls.endpoint)) return ev::kBadArgument;
    // Non-positive values fall back: a timeout of 0 becomes 5000 ms, negative retries or intervals
    // become 0, and a queue size of 0 becomes 1000.
    ls.connectTimeoutMs = settings->connect_timeout > 0 ? settings->connect_timeout : kDefaultTimeoutMs;
    ls.connectRetries = settings->connect_retries > 0 ? settings->connect_retries : 0;
    ls.retryIntervalMs = settings->connect_retry_interval > 0 ? settings->connect_retry_interval : 0;
    ls.capacity = settings->queue_size > 0 ? settings->queue_size : kDefaultQueue;
    const ev::LibraryConfig config = ev::loadConfig();
    ls.spoolDir = config.spoolDir;
    ls.spoolLimit = config.spoolLimit;
    // keepalive is at most 86400 s, so the product is at most 86,400,000 ms and fits an int.
    ls.keepAliveMs = static_cast<int>(config.keepAlive * 1000);
    if (!config.unusable.empty()) return ev::kBadArgument;  // said on stderr by loadConfig
    ls.token = config.token;
    if (config.tls.enabled) {
      std::string error;
      ls.tls = ev::ClientTls::make(config.tls, error);
      if (!ls.tls) {
        std::fprintf(stderr, "libevsink: TLS settings of %s: %s\n", ev::kConfigFile, error.c_str());
        return ev::kBadArgument;
      }
    }
    // A second init of the same settings replaces the earlier connection.
    if (std::shared_ptr<Link> old = takeLink(settings)) old->close();
    // Any old link is already closed at this point, so if open fails below, these settings are
    // left without a link.
    auto link = std::make_shared<Link>(ls);
    // Connecting, with its retries, happens before gLinksMutex is taken.
    int32_t rc = link->open();
    if (rc != ev::kOk) return rc;
    std::lock_guard<std::mutex> lock(gLinksMutex);
    links()[settings] = std::move(link);
    return ev::kOk;
  } catch (...) {
    return ev::kInternal;
  }
}

WOKA_API int32_t WOKA_shutdown(ConnectionSettings* settings) {
  try {
    std::shared_ptr<Link> link = takeLink(settings);
    // Shutting down settings that have no link, null included, answers kOk.
    return link ? link->close() : ev::kOk;
  } catch (...) {
    return ev::kInternal;
  }
}

WOKA_API int32_t WOKA_track(ConnectionSettings* settings, const EventRecord* record) {
  try {
    if (settings == nullptr || record == nullptr) return ev::kBadArgument;
    std::shared_ptr<Link> link = findLink(settings);
    if (!link) return ev::kNotInitialized;
    return link->track(*record);
  } catch (...) {
    return ev::kInternal;
  }
}

WOKA_API int32_t WOKA_resend(ConnectionSettings* settings, const uint8_t* session, uint64_t first_seq,
                             const EventRecord* records, uint32_t count, uint64_t* stored) {
  try {
    // The count is zeroed first, so every early return below leaves a defined value.
    if (stored != nullptr) *stored = 0;
    if (settings == nullptr || session == nullptr || stored == nullptr || (records == nullptr && count > 0) ||
        first_seq == 0) {
      return ev::kBadArgument;
    }
    std::shared_ptr<Link> link = findLink(settings);
    if (!link) return ev::kNotInitialized;
    // An empty batch succeeds only after the settings are known to have a link.
    if (count == 0) return ev::kOk;
    trelmon::tt::SessionId id;
    // Reads exactly id.size() bytes from session, which the caller must provide.
    std::copy(session, session + id.size(), id.begin());
    return ev::resendUnder(link->settings(), id, first_seq, records, count, stored);
  } catch (...) {
    return ev::kInternal;
  }
}

WOKA_API void WOKA_counts(TrackingCounts* counts) {
  if (counts == nullptr) return;
  *counts = TrackingCounts{};
  // The struct was just zeroed, so any field not set here stays 0; each counter is loaded on its
  // own, so the values need not form one snapshot.
  const ev::Counters& c = ev::counters();
  counts->tracked = c.tracked.load(std::memory_order_relaxed);
  counts->acknowledged = c.acknowledged.load(std::memory_order_relaxed);
  counts->spooled = c.spooled.load(std::memory_order_relaxed);
  counts->resent = c.resent.load(std::memory_order_relaxed);
  counts->dropped = c.dropped.load(std::memory_order_relaxed);
}

WOKA_API void WOKA_time(TrackingTimestamp* timestamp) {
  if (timestamp == nullptr) return;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  timestamp->seconds = static_cast<uint32_t>(now.tv_sec);
  // Scales tv_nsec to units of 2^-32 s; shifting before dividing keeps precision, and since
  // tv_nsec is below 10^9 the shifted value stays under 2^62. For example, 500000000 ns gives
  // 2147483648.
  timestamp->fraction = static_cast<uint32_t>((static_cast<uint64_t>(now.tv_nsec) << 32) / 1000000000u);
}

}  // extern "C"
