// Limits per peer address on the event port: open connections, and malformed or
// unauthenticated connections within a window, past which the peer is shut out for a
// while. They keep one hostile or broken sender from taking the server from the others;
// a limit on the connections of all peers together bounds what many senders can take.
#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace trelmon::tt {

struct PeerLimitSettings {
  size_t maxConnections = 256;          // open at once from one address; 0: no limit
  size_t maxFaults = 100;               // bad frames and failed authentications within window; 0: no limit
  std::chrono::seconds window{60};      // and the time a peer stays shut out past maxFaults
  size_t maxServerConnections = 1024;   // open at once from all addresses together; 0: no limit
};

class PeerLimits {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Admission { kAdmitted, kTooManyConnections, kServerFull, kShutOut };
  // What a fault did: counted within the window, shut the peer out (once per shutting
  // out, so that it can be said once), or came from a peer already shut out, over a
  // connection admitted before the limit was reached; that one is not recorded.
  enum class Fault { kCounted, kShutOutNow, kPastTheLimit };

  explicit PeerLimits(const PeerLimitSettings& settings) : settings_(settings) {}
  // A new connection from address; when admitted, release(address) must follow once it ends.
  Admission admit(const std::string& address, Clock::time_point now = Clock::now());
  void release(const std::string& address);
  // A bad frame or failed authentication from address.
  Fault fault(const std::string& address, Clock::time_point now = Clock::now());

 private:
  struct Peer {
    size_t open = 0;
    size_t faults = 0;
    Clock::time_point windowStart{};
    Clock::time_point shutOutUntil{};
  };
  // Drops the peers with nothing open and nothing to remember, so that the table holds
  // only what matters now, however many addresses have come and gone.
  void forgetIdle(Clock::time_point now);

  const PeerLimitSettings settings_;
  std::mutex mutex_;  // guards peers_, open_ and sinceSweep_
  std::map<std::string, Peer> peers_;
  size_t open_ = 0;  // connections open from all peers
  size_t sinceSweep_ = 0;
};

}  // namespace trelmon::tt
