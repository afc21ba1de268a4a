// The tracking server: accepts connections, decodes frames, hands events to one
// writer thread that commits them in batches and acknowledges what it committed.
#pragma once
#include <chrono>
#include <cstddef>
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
  // Bytes all connections together may hold for frames longer than a read's usual room.
  size_t frameMemory = 64 * 1024 * 1024;
  // A connection past HELLO that sends nothing this long is closed; longer than the
  // tracking library's keep-alive.
  std::chrono::seconds idleTimeout{90};
};

// "tcp:HOST:PORT" or "tls:HOST:PORT" into options; false when it is neither.
bool parseListen(const std::string& text, ServerOptions& options);

// Runs until SIGINT or SIGTERM; prints one line when it listens. Returns the exit code.
int runServer(const ServerOptions& options, StoreAppender& store);

}  // namespace trelmon::tt
