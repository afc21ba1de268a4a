// The transaction viewer of ttserver: a read-only JSON API over the store and the web
// page that uses it, served over HTTP from files built into the program.
#pragma once
#include <memory>
#include <string>
#include <thread>

#include "ttstore/store.h"

namespace httplib {
class Server;
}

namespace trelmon::tt {

struct ViewerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;           // 0: any free port
  bool allowRemote = false;  // serve on an address other than loopback
};

// "HOST:PORT" (an IPv6 host in brackets) into options. False, with the reason in error,
// for a malformed address, or for one that is not loopback unless allowRemote is set.
bool parseHttpAddress(const std::string& text, ViewerOptions& options, std::string& error);

class Viewer {
 public:
  // The viewer reads through a store of its own (a connection apart from the writer's).
  explicit Viewer(std::unique_ptr<Store> store);
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Binds and starts serving on a thread of its own. False, with the reason in error,
  // when the address cannot be bound.
  bool start(const ViewerOptions& options, std::string& error);
  // The page's address once started ("http://127.0.0.1:8080/").
  const std::string& url() const { return url_; }
  // Whether it serves loopback only (true until started).
  bool loopbackOnly() const;
  // Stops serving and joins the thread; a second call does nothing.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;  // the store, its lock and the address the page is served on
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string url_;
};

}  // namespace trelmon::tt
