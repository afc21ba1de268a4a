// The transaction viewer of ttserver: a read-only JSON API over the store and the web
// page that uses it, served over HTTP (or HTTPS) from files built into the program.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "query/stitching.h"
#include "ttstore/store.h"

namespace trelmon::tt {

struct ViewerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;           // 0: any free port
  bool allowRemote = false;  // serve on an address other than loopback
  std::string certFile, keyFile;       // PEM files: served over TLS when given
  std::string passwordFile;            // users who may log in (the API asks for a login)
  std::string metricsTokenFile;        // a scraper's token for /metrics (then asked for there)
  std::vector<std::string> hostNames;  // names requests may be addressed to, besides loopback ones
  size_t maxConnections = 1024;        // open connections at most; the longest idle goes first
  std::chrono::seconds requestTimeout{10};  // for a TLS handshake, and for a whole request to arrive
  std::chrono::seconds idleTimeout{30};     // between requests on a kept connection
  std::chrono::seconds writeTimeout{30};    // for an answer to be taken by the client
  StitchRules stitching;                    // which flows the path of a flow joins
};

// "HOST:PORT" (an IPv6 host in brackets) into options. False, with the reason in error,
// for a malformed address, or for one that is not loopback unless allowRemote is set.
bool parseHttpAddress(const std::string& text, ViewerOptions& options, std::string& error);
// Whether the options go together. Beyond loopback the viewer asks for TLS, a password
// file and the host names it is reached by; a login asks for TLS (the password and the
// session cookie travel in it). False, with what is missing in error.
bool checkViewerOptions(const ViewerOptions& options, std::string& error);

class Viewer {
 public:
  // The viewer reads through a store of its own (a connection apart from the writer's).
  explicit Viewer(std::unique_ptr<StoreReader> store);
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Binds and starts serving on a thread of its own. False, with the reason in error,
  // when the options do not go together, the TLS files or the password file cannot be
  // used, or the address cannot be bound (one in use by another server among them).
  bool start(const ViewerOptions& options, std::string& error);
  // The page's address once started ("http://127.0.0.1:8080/").
  const std::string& url() const { return url_; }
  // Whether it serves loopback only (true until started).
  bool loopbackOnly() const { return loopbackOnly_; }
  // Stops serving and joins the thread; a second call does nothing.
  void stop();

 private:
  class Server;
  std::unique_ptr<StoreReader> store_;  // until started
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::string url_;
  bool loopbackOnly_ = true;
};

}  // namespace trelmon::tt
