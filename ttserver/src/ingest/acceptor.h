// Accepts connections on the event port until it closes; a peer over its limits is
// closed at once. A failed accept (no descriptors left in a flood) is retried after a
// pause instead of ending the accepting.
#pragma once
#include <memory>
#include <mutex>
#include <vector>

#include <asio.hpp>

#include "ingest/client_admission.h"
#include "ingest/ingest_queue.h"

namespace trelmon::tt {

class Acceptor {
 public:
  Acceptor(asio::io_context& io, asio::ip::tcp::acceptor& acceptor, IngestQueue& queue, ClientAdmission& admission)
      : acceptor_(acceptor), retry_(io), queue_(queue), admission_(admission) {}
  void accept();
  // Closes every connection still open (at stop).
  void closeAll();

 private:
  void admit(asio::ip::tcp::socket socket);

  asio::ip::tcp::acceptor& acceptor_;
  asio::steady_timer retry_;
  IngestQueue& queue_;
  ClientAdmission& admission_;
  std::mutex mutex_;  // guards connections_
  std::vector<std::weak_ptr<Connection>> connections_;
};

}  // namespace trelmon::tt
