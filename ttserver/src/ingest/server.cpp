// The event server: listens, and runs the acceptor's connections on the I/O threads
// and the batch writer on a thread of its own until a stop signal.
#include "ingest/server.h"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "ingest/acceptor.h"
#include "ingest/batch_writer.h"
#include "ingest/client_admission.h"
#include "ingest/event_tls.h"
#include "ingest/ingest_queue.h"
#include "ingest/throttled_log.h"

namespace trelmon::tt {

bool parseListen(const std::string& text, ServerOptions& options) {
  const std::string scheme = text.substr(0, 4);
  if (scheme != "tcp:" && scheme != "tls:") return false;
  std::string rest = text.substr(4);
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = rest.substr(0, colon), port = rest.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  if (std::stoul(port) > 65535) return false;
  options.host = host;
  options.port = port;
  options.security.tls = scheme == "tls:";
  return true;
}

namespace {

// Prints what the log held back, once a second while the server runs.
void flushEverySecond(asio::steady_timer& timer, ThrottledLog& log) {
  timer.expires_after(std::chrono::seconds(1));
  timer.async_wait([&timer, &log](const asio::error_code& ec) {
    if (ec) return;
    log.flush();
    flushEverySecond(timer, log);
  });
}

}  // namespace

int runServer(const ServerOptions& options, StoreAppender& store) {
  // Admission and the TLS context outlive the I/O context, whose destruction ends the
  // connections that it still holds.
  ClientAdmission admission(options.limits, options.frameMemory, options.idleTimeout);
  EventSecrets secrets;
  asio::io_context io;
  IngestQueue queue;
  queue.marks = store.sessionMarks();
  std::atomic<bool> failed{false};
  const std::string scheme = options.security.tls ? "tls:" : "tcp:";
  if (std::string error; !loadEventSecrets(options.security, secrets, error)) {
    logLine(error);
    return 1;
  }
  admission.tls = secrets.tls.get();
  admission.token = secrets.token;

  asio::ip::tcp::acceptor acceptor(io);
  try {
    asio::ip::tcp::resolver resolver(io);
    auto endpoint = resolver.resolve(options.host, options.port).begin()->endpoint();
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  } catch (const std::exception& e) {
    logLine("cannot listen on " + scheme + options.host + ":" + options.port + ": " + e.what());
    return 1;
  }
  auto bound = acceptor.local_endpoint();
  std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  std::string auth;
  if (!options.security.clientCaFile.empty()) auth += ", client certificates required";
  if (!admission.token.empty()) auth += ", token required";
  // Stop signals are taken from here on: one that comes right after the line below
  // (which tells a caller the server is up) waits for the handler set further down.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  std::printf("ttserver listening on %s%s:%u%s, store %s\n", scheme.c_str(), host.c_str(), bound.port(), auth.c_str(),
              store.describe().c_str());
  std::fflush(stdout);

  Acceptor accepting(io, acceptor, queue, admission);
  accepting.accept();
  asio::steady_timer logTimer(io);
  flushEverySecond(logTimer, admission.log);

  signals.async_wait([&](const asio::error_code&, int) {
    asio::error_code ec;
    acceptor.close(ec);
    logTimer.cancel();
    accepting.closeAll();
    io.stop();
  });

  BatchWriter batchWriter(queue, store, failed);
  std::thread writer([&] { batchWriter.run(); });
  std::vector<std::thread> threads;
  for (int i = 1; i < options.ioThreads; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  queue.stop();
  writer.join();
  admission.log.flush(ThrottledLog::Clock::now(), true);
  logLine("stopped");
  return failed ? 1 : 0;
}

}  // namespace trelmon::tt
