// The viewer's server: one event loop on a thread of its own accepts connections and
// serves them all (http_connection.h); store queries run on a second thread and
// password checks on a third (client addresses in turn), so that neither holds up the
// connections. The
// number of open connections is capped: a new one closes the connection that has waited
// longest for a request, so that silent clients cannot keep others out.
#include "viewer/viewer.h"

#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <optional>

#include "viewer/http_connection.h"

namespace trelmon::tt {

namespace {

bool allDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

bool wildcard(const std::string& host) { return host == "0.0.0.0" || host == "::"; }

// Descriptors for every connection the viewer may hold, beyond the soft limit a shell
// usually gives (1024) when the hard limit allows. Returns the connections affordable.
size_t affordConnections(size_t wanted) {
  constexpr rlim_t kReserve = 128;  // the store, the event port's connections' share, logs
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  rlim_t needed = static_cast<rlim_t>(wanted) + kReserve;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return wanted;
  return limit.rlim_cur > 2 * kReserve ? static_cast<size_t>(limit.rlim_cur - kReserve) : 16;
}

}  // namespace

class Viewer::Server {
 public:
  explicit Server(const ViewerOptions& options) : options_(options) {
    shared_.http = &http_;
    shared_.queries = &queries_;
    shared_.passwords = &passwords_;
    shared_.limits = {options.requestTimeout, options.idleTimeout, options.writeTimeout};
    maxConnections_ = affordConnections(options.maxConnections);
  }

  bool open(std::unique_ptr<StoreReader> store, std::string& error) {
    ViewerAccess access;
    access.loopback = isLoopbackAddress(options_.host);
    access.hostNames = options_.hostNames;
    if (!access.loopback && !wildcard(options_.host)) access.hostNames.push_back(options_.host);
    access.tls = !options_.certFile.empty();
    access.passwordFile = options_.passwordFile;
    access.metricsTokenFile = options_.metricsTokenFile;
    if (!http_.open(std::move(store), access, options_.stitching, error)) return false;
    return (!access.tls || loadTls(error)) && bind(error);
  }

  void run() {
    accept();
    io_.run();
  }

  // Called from another thread: closes the door and every connection, lets the answers
  // being made finish, then ends the loop.
  void stop() {
    net::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
      for (HttpConnection* c : shared_.open) c->close();
    });
    passwords_.join();
    queries_.join();
    io_.stop();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  bool tls() const { return tls_.has_value(); }

 private:
  bool loadTls(std::string& error) {
    namespace ssl = net::ssl;
    tls_.emplace(ssl::context::tls_server);
    tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    beast::error_code ec;
    tls_->use_certificate_chain_file(options_.certFile, ec);
    if (ec) {
      error = "cannot use the certificate " + options_.certFile + ": " + ec.message();
      return false;
    }
    tls_->use_private_key_file(options_.keyFile, ssl::context::pem, ec);
    if (ec) {
      error = "cannot use the private key " + options_.keyFile + " (with " + options_.certFile + "): " + ec.message();
      return false;
    }
    return true;
  }

  bool bind(std::string& error) {
    std::string where = options_.host + ":" + std::to_string(options_.port);
    beast::error_code ec;
    net::ip::tcp::resolver resolver(io_);
    auto found = resolver.resolve(options_.host, std::to_string(options_.port), ec);
    if (ec || found.empty()) {
      error = "cannot serve the viewer on " + where + ": " + (ec ? ec.message() : "no such address");
      return false;
    }
    net::ip::tcp::endpoint endpoint = found.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), ec);
    // Address reuse lets a restarted viewer bind while its old connections linger; a
    // port that another server listens on is still refused (SO_REUSEPORT is not set).
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (ec == net::error::address_in_use) {
      error = "cannot serve the viewer on " + where + ": the port is already in use by another program";
      return false;
    }
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      error = "cannot serve the viewer on " + where + ": " + ec.message();
      return false;
    }
    return true;
  }

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, net::ip::tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) return acceptLater(ec);
      if (makeRoom()) {
        beast::error_code ignored;
        socket.set_option(net::ip::tcp::no_delay(true), ignored);  // small answers go out at once
        if (tls_) {
          std::make_shared<TlsConnection>(shared_, std::move(socket), *tls_)->start();
        } else {
          std::make_shared<PlainConnection>(shared_, std::move(socket))->start();
        }
      }
      accept();
    });
  }

  // Accepting failed (out of descriptors, most likely): try again shortly rather than
  // spin, and say so at most once a minute.
  void acceptLater(const beast::error_code& ec) {
    auto now = HttpConnection::Clock::now();
    if (now - lastAcceptReport_ > std::chrono::minutes(1)) {
      lastAcceptReport_ = now;
      std::fprintf(stderr, "ttserver: the viewer cannot accept a connection: %s\n", ec.message().c_str());
    }
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this](beast::error_code waitError) {
      if (!waitError) accept();
    });
  }

  // Under the cap, or made so by closing the connection that has waited longest for a
  // request; false when every connection is busy answering (the new one is refused).
  bool makeRoom() {
    size_t live = 0;
    HttpConnection* oldest = nullptr;
    for (HttpConnection* c : shared_.open) {
      if (c->closed()) continue;
      ++live;
      if (c->waiting() && (oldest == nullptr || c->waitingSince() < oldest->waitingSince())) oldest = c;
    }
    if (live < maxConnections_) return true;
    if (oldest == nullptr) return false;
    oldest->close();
    return true;
  }

  ViewerOptions options_;
  size_t maxConnections_;
  ViewerHttp http_;
  std::optional<net::ssl::context> tls_;
  ConnectionShared shared_;  // outlives io_, whose handlers hold the connections
  net::io_context io_{1};
  net::ip::tcp::acceptor acceptor_{io_};
  net::steady_timer retry_{io_};
  HttpConnection::Clock::time_point lastAcceptReport_{};
  net::thread_pool queries_{1};
  FairQueue passwords_;
};

bool parseHttpAddress(const std::string& text, ViewerOptions& options, std::string& error) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    error = "expected HOST:PORT, got '" + text + "'";
    return false;
  }
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!allDigits(port) || port.size() > 5 || std::stoul(port) > 65535) {
    error = "bad port in '" + text + "'";
    return false;
  }
  if (host == "localhost") host = "127.0.0.1";
  if (!isLoopbackAddress(host) && !options.allowRemote) {
    error = "'" + host + "' is not a loopback address; the viewer serves other hosts only with --http-allow-remote";
    return false;
  }
  options.host = host;
  options.port = static_cast<int>(std::stoul(port));
  return true;
}

bool checkViewerOptions(const ViewerOptions& options, std::string& error) {
  if (options.certFile.empty() != options.keyFile.empty()) {
    error = "--http-cert and --http-key go together";
  } else if (!options.passwordFile.empty() && options.certFile.empty()) {
    error = "a login needs TLS (--http-cert and --http-key): the password and the session would travel in clear";
  } else if (!isLoopbackAddress(options.host)) {
    if (!options.allowRemote) {
      error = "'" + options.host + "' is not a loopback address; the viewer serves other hosts only with "
              "--http-allow-remote";
    } else if (options.certFile.empty()) {
      error = "beyond loopback the viewer serves only over TLS: give --http-cert and --http-key";
    } else if (options.passwordFile.empty()) {
      error = "beyond loopback the viewer asks for a login: give --http-passwords (made with ttserver passwd)";
    } else if (wildcard(options.host) && options.hostNames.empty()) {
      error = "on all addresses the viewer needs the names it is reached by: give --http-host-name";
    }
  }
  return error.empty();
}

Viewer::Viewer(std::unique_ptr<StoreReader> store) : store_(std::move(store)) {}

Viewer::~Viewer() { stop(); }

bool Viewer::start(const ViewerOptions& options, std::string& error) {
  if (!checkViewerOptions(options, error)) return false;
  if (!store_) {
    error = "the viewer was started before";
    return false;
  }
  auto server = std::make_unique<Server>(options);
  if (!server->open(std::move(store_), error)) return false;
  loopbackOnly_ = isLoopbackAddress(options.host);
  std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  url_ = std::string(server->tls() ? "https" : "http") + "://" + host + ":" + std::to_string(server->port()) + "/";
  server_ = std::move(server);
  thread_ = std::thread([server = server_.get()] { server->run(); });
  return true;
}

void Viewer::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace trelmon::tt
