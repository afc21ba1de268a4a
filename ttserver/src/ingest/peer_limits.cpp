// Counting connections and faults per peer address.
#include "ingest/peer_limits.h"

#include <iterator>

namespace trelmon::tt {
namespace {
// The table is swept for idle peers after this many new connections.
constexpr size_t kSweepEvery = 1024;
}  // namespace

// Sweeps on every kSweepEvery-th call, under the lock. Checks run in order shut-out, per-peer,
// then server-wide, and counts rise only on admission, so a refusal leaves nothing for release to
// undo; a refused address still gets a table entry, which a later sweep drops.
PeerLimits::Admission PeerLimits::admit(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (++sinceSweep_ >= kSweepEvery) forgetIdle(now);
  Peer& peer = peers_[address];
  if (now < peer.shutOutUntil) return Admission::kShutOut;
  if (settings_.maxConnections > 0 && peer.open >= settings_.maxConnections) return Admission::kTooManyConnections;
  if (settings_.maxServerConnections > 0 && open_ >= settings_.maxServerConnections) return Admission::kServerFull;
  ++peer.open;
  ++open_;
  return Admission::kAdmitted;
}

void PeerLimits::release(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = peers_.find(address);
  // An unknown address or an entry already at zero changes nothing, so an extra release cannot
  // wrap the counts below zero.
  if (it != peers_.end() && it->second.open > 0) {
    --it->second.open;
    --open_;
  }
}

PeerLimits::Fault PeerLimits::fault(const std::string& address, Clock::time_point now) {
  if (settings_.maxFaults == 0) return Fault::kCounted;
  std::lock_guard<std::mutex> lock(mutex_);
  Peer& peer = peers_[address];
  if (now < peer.shutOutUntil) return Fault::kPastTheLimit;
  // The window is fixed, not sliding. With maxFaults 100 and a 60 s window, the 100th fault within
  // 60 s of windowStart shuts the peer out for 60 s.
  if (now - peer.windowStart >= settings_.window) {
    peer.windowStart = now;
    peer.faults = 0;
  }
  if (++peer.faults < settings_.maxFaults) return Fault::kCounted;
  peer.shutOutUntil = now + settings_.window;
  peer.faults = 0;
  return Fault::kShutOutNow;
}

void PeerLimits::forgetIdle(Clock::time_point now) {
  sinceSweep_ = 0;
  for (auto it = peers_.begin(); it != peers_.end();) {
    const Peer& p = it->second;
    // An entry is forgettable once nothing is open, any shut-out is over, and its fault count is
    // zero or would be reset by the next fault anyway.
    const bool idle = p.open == 0 && now >= p.shutOutUntil && (p.faults == 0 || now - p.windowStart >= settings_.window);
    it = idle ? peers_.erase(it) : std::next(it);
  }
}

}  // namespace trelmon::tt
