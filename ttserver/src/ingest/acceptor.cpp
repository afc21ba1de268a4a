// Accepting and admitting the event port's connections.
#include "ingest/acceptor.h"

#include <algorithm>
#include <chrono>

#include "ingest/connection.h"

namespace trelmon::tt {

void Acceptor::accept() {
  acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    // A cancelled operation or a closed acceptor ends the accept loop without arming it again.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      admission_.log.write("accept failed", ec.message());
      // After a 50 ms pause accepting resumes. If that wait is cancelled, accepting stops.
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([this](const asio::error_code& e) {
        if (!e) accept();
      });
      return;
    }
    admit(std::move(socket));
    // Accepting is armed again only after the admit step, so exactly one accept is pending at a
    // time.
    accept();
  });
}

void Acceptor::closeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Connections that are already gone fail the lock and are skipped. The mutex keeps this from
  // racing with the registration in `admit`.
  for (auto& w : connections_)
    if (auto c = w.lock()) c->close();
}

void Acceptor::admit(asio::ip::tcp::socket socket) {
  asio::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  // A peer whose endpoint cannot be read is limited under the address "unknown", which every such
  // peer shares.
  std::string address = ec ? std::string("unknown") : ep.address().to_string();
  switch (admission_.limits.admit(address)) {
    case PeerLimits::Admission::kShutOut:
      admission_.log.write("refused connection", "from " + address + ": shut out for its bad frames");
      socket.close(ec);
      return;
    case PeerLimits::Admission::kTooManyConnections:
      admission_.log.write("refused connection", "from " + address + ": too many connections from it");
      socket.close(ec);
      return;
    case PeerLimits::Admission::kServerFull:
      admission_.log.write("refused connection", "from " + address + ": the server holds " +
                                                     std::to_string(admission_.settings.maxServerConnections) +
                                                     " connections, its most");
      socket.close(ec);
      return;
    case PeerLimits::Admission::kAdmitted:
      break;
  }
  auto c = std::make_shared<Connection>(std::move(socket), address, queue_, admission_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Expired entries are pruned on each admission, so the list does not grow with closed
    // connections.
    connections_.erase(
        std::remove_if(connections_.begin(), connections_.end(), [](const auto& w) { return w.expired(); }),
        connections_.end());
    connections_.push_back(c);
  }
  // The connection starts only after it is registered, so `closeAll` can reach it.
  c->start();
}

}  // namespace trelmon::tt
