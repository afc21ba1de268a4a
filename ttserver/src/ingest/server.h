// The tracking server: accepts connections, decodes frames, hands events to one
// writer thread that commits them in batches and acknowledges what it committed.
#pragma once
#include <memory>
#include <string>

#include "ingest/event_tls.h"
#include "ingest/peer_limits.h"
#include "ttstore/store.h"

namespace trelmon::tt {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::string port = "5455";
  int ioThreads = 2;
  EventSecurityOptions security;  // tls is set by parseListen
  PeerLimitSettings limits;
};

// "tcp:HOST:PORT" or "tls:HOST:PORT" into options; false when it is neither.
bool parseListen(const std::string& text, ServerOptions& options);

// Runs until SIGINT or SIGTERM; prints one line when it listens. Returns the exit code.
int runServer(const ServerOptions& options, StoreAppender& store);

}  // namespace trelmon::tt
