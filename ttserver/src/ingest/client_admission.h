// What every connection of the event port must pass to be served (the peer's limits,
// the TLS handshake, the token in HELLO), and the throttled log where refusals and
// bad frames are reported.
#pragma once
#include <string>

#include "ingest/peer_limits.h"
#include "ingest/throttled_log.h"

namespace asio::ssl {
class context;
}

namespace trelmon::tt {

struct ClientAdmission {
  explicit ClientAdmission(const PeerLimitSettings& s) : settings(s), limits(s) {}
  const PeerLimitSettings settings;
  asio::ssl::context* tls = nullptr;  // null: plain TCP
  std::string token;                  // empty: HELLO needs none
  PeerLimits limits;
  ThrottledLog log;

  // A bad frame or failed authentication from address; says once when it shuts the peer out.
  void fault(const std::string& address);
};

}  // namespace trelmon::tt
