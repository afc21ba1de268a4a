// What every connection of the event port must pass to be served (the peer's and the
// server's limits, the TLS handshake, the token in HELLO), what it may hold once
// served (room for long frames, time without a word), and the throttled log where
// refusals and bad frames are reported.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>

#include "ingest/frame_budget.h"
#include "ingest/peer_limits.h"
#include "ingest/throttled_log.h"

namespace asio::ssl {
class context;
}

namespace trelmon::tt {

struct ClientAdmission {
  ClientAdmission(const PeerLimitSettings& s, size_t frameMemory, std::chrono::seconds idle)
      : settings(s), limits(s), frames(frameMemory), idleTimeout(idle) {}
  const PeerLimitSettings settings;
  asio::ssl::context* tls = nullptr;  // null: plain TCP
  std::string token;                  // empty: HELLO needs none
  PeerLimits limits;
  FrameBudget frames;                     // room for long frames, all connections together
  const std::chrono::seconds idleTimeout;  // a connection past HELLO that sends nothing this long is closed
  ThrottledLog log;

  // A bad frame or failed authentication from address; says once when it shuts the peer
  // out. False when the peer was already shut out: the fault is past its limit.
  bool fault(const std::string& address);
};

}  // namespace trelmon::tt
