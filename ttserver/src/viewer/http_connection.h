// One HTTP connection of the viewer on its event loop, plain or over TLS: it reads a
// request within a deadline, answers it, and waits for the next within another. A
// slow or silent client holds only its own connection; nothing waits for it.
#pragma once
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "viewer/fair_queue.h"
#include "viewer/viewer_http.h"

namespace trelmon::tt {

namespace beast = boost::beast;
namespace net = boost::asio;

struct ConnectionLimits {
  std::chrono::seconds request{10};  // TLS handshake; a whole request from the moment it is awaited
  std::chrono::seconds idle{30};     // a kept connection's next request
  std::chrono::seconds write{30};    // an answer taken by the client
};

// What every connection can be asked by the server: to close, and whether it is
// waiting for a request (and since when), which makes it the first to go when the
// server is full.
class HttpConnection {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~HttpConnection() = default;
  virtual void close() = 0;
  bool closed() const { return closed_; }
  bool waiting() const { return waiting_; }
  Clock::time_point waitingSince() const { return waitingSince_; }

 protected:
  bool closed_ = false, waiting_ = false;
  Clock::time_point waitingSince_;
};

// What the connections share. Only the loop's thread touches it, but for the answers
// (thread-safe) and the threads that make them.
struct ConnectionShared {
  ViewerHttp* http = nullptr;
  net::thread_pool* queries = nullptr;    // store queries, one at a time
  FairQueue* passwords = nullptr;         // password checks, one at a time, client addresses in turn
  ConnectionLimits limits;
  std::list<HttpConnection*> open;  // every connection that exists, oldest first
};

template <class Stream>
class Connection : public HttpConnection, public std::enable_shared_from_this<Connection<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  // tls: nothing for a plain stream, the TLS context for a TLS one.
  template <class... Tls>
  Connection(ConnectionShared& shared, net::ip::tcp::socket socket, Tls&... tls)
      : shared_(shared), stream_(std::move(socket), tls...), buffer_(kMaxRequestHeader + kMaxRequestBody) {
    self_ = shared_.open.insert(shared_.open.end(), this);
    beast::error_code ec;
    auto peer = tcp().socket().remote_endpoint(ec);
    if (!ec) peer_ = peer.address().to_string();
  }
  ~Connection() override { shared_.open.erase(self_); }

  void start() {
    if constexpr (kTls) {
      wait(shared_.limits.request);
      stream_.async_handshake(net::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->close();
        self->readRequest(self->shared_.limits.request);
      });
    } else {
      readRequest(shared_.limits.request);
    }
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    waiting_ = false;
    beast::error_code ec;
    tcp().socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    tcp().close();
  }

 private:
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

  // Waiting for a client: the connection is one the server may close to make room.
  void wait(std::chrono::seconds limit) {
    waiting_ = true;
    waitingSince_ = Clock::now();
    tcp().expires_after(limit);
  }

  void readRequest(std::chrono::seconds limit) {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(kMaxRequestHeader);
    parser_->body_limit(kMaxRequestBody);
    wait(limit);
    beast::http::async_read(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    waiting_ = false;
    if (closed_) return;
    namespace http = beast::http;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return send(shared_.http->refusal(431, "the request's header is too large"));
    if (ec == http::error::body_limit) return send(shared_.http->refusal(413, "the request's body is too large"));
    if (ec && ec != http::error::end_of_stream && ec.category() == http::make_error_code(http::error::bad_method).category())
      return send(shared_.http->refusal(400, "malformed request"));
    if (ec) return close();  // the client left, was too slow, or the server stops

    HttpAnswer answer = shared_.http->answer(parser_->get(), peer_);
    if (!answer.slowPart) return send(std::move(answer.response));
    // The job hands its hold on the connection to the loop with the answer: the last
    // hold must go on the loop's thread, whose list of open connections the
    // connection's end changes.
    auto job = [self = this->shared_from_this(), loop = tcp().get_executor(), work = std::move(answer.slowPart)]() mutable {
      HttpResponse response = work();
      net::post(loop, [self = std::move(self), response = std::move(response)]() mutable {
        self->send(std::move(response));
      });
    };
    if (answer.work == HttpAnswer::Work::Password) {
      shared_.passwords->post(peer_, std::move(job));
    } else {
      net::post(*shared_.queries, std::move(job));
    }
  }

  void send(HttpResponse response) {
    if (closed_) return;
    response_ = std::move(response);
    tcp().expires_after(shared_.limits.write);
    beast::http::async_write(stream_, response_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->response_.keep_alive()) return self->finish(ec);
      self->readRequest(self->shared_.limits.idle);
    });
  }

  // The last answer is out. A TLS stream says goodbye first; a plain one stops sending
  // and reads what the client still sends until it closes (within a second), so that
  // unread bytes do not reset the connection and lose the answer on the way.
  void finish(beast::error_code ec) {
    if (ec || closed_) return close();
    wait(std::chrono::seconds(1));
    if constexpr (kTls) {
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->close(); });
    } else {
      tcp().socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
      drain();
    }
  }

  void drain() {
    tcp().async_read_some(net::buffer(scratch_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  ConnectionShared& shared_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<beast::http::request_parser<beast::http::string_body>> parser_;
  HttpResponse response_;
  char scratch_[512];
  std::string peer_;
  std::list<HttpConnection*>::iterator self_;
};

using PlainConnection = Connection<beast::tcp_stream>;
using TlsConnection = Connection<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace trelmon::tt
