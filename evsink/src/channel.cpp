// Plain and TLS connections to the tracking server behind one reading and writing face.
#include "channel.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "client_tls.h"

namespace trelmon::evsink {
namespace {
using Clock = std::chrono::steady_clock;

bool isIpAddress(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a broken
// connection in whatever thread writes (also the host's thread in WOKA_init). This one
// sends with MSG_NOSIGNAL.
int bioWrite(BIO* bio, const char* data, int n) {
  BIO_clear_retry_flags(bio);
  const ssize_t w = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data,
                           static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(w);
}
int bioRead(BIO* bio, char* data, int n) {
  BIO_clear_retry_flags(bio);
  const ssize_t r = ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data,
                           static_cast<size_t>(n), MSG_DONTWAIT);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(r);
}
long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* quietSocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "evsink socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioControl);
    }
    return m;
  }();
  return method;
}

// Attaches fd to ssl through the quiet BIO; false when OpenSSL has no memory left.
bool attach(SSL* ssl, int fd) {
  const BIO_METHOD* method = quietSocketMethod();
  BIO* bio = method == nullptr ? nullptr : BIO_new(method);
  if (bio == nullptr) return false;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  return true;
}

// A link retries every few seconds: a failing handshake is said when its reason is
// new, not at every attempt.
void reportOnce(const std::string& line) {
  static std::mutex mutex;
  static std::string last;
  std::lock_guard<std::mutex> lock(mutex);
  if (line == last) return;
  last = line;
  std::fprintf(stderr, "libevsink: %s\n", line.c_str());
}

std::string handshakeFault(SSL* ssl, int rc) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return std::string("server certificate not accepted: ") + X509_verify_cert_error_string(verify);
  const unsigned long e = ERR_peek_last_error();
  if (e != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
  }
  return SSL_get_error(ssl, rc) == SSL_ERROR_SYSCALL ? "connection closed during the handshake" : "handshake failed";
}

// Names the server must show: its host name (also sent as SNI) or its IP address.
bool expectServer(SSL* ssl, const std::string& name) {
  if (isIpAddress(name)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
}

// SSL_connect on a non-blocking socket until it succeeds, fails or the deadline passes.
bool handshake(SSL* ssl, int fd, Clock::time_point deadline, std::string& fault) {
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) return true;
    const int why = SSL_get_error(ssl, rc);
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
      fault = handshakeFault(ssl, rc);
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, static_cast<short>(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    if (left <= 0 || (::poll(&p, 1, static_cast<int>(left)) <= 0 && errno != EINTR)) {
      fault = "no TLS handshake within the connect timeout";
      return false;
    }
  }
}
}  // namespace

std::unique_ptr<Channel> Channel::open(const LinkSettings& settings) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(settings.connectTimeoutMs);
  const int fd = connectOnce(settings.endpoint, settings.connectTimeoutMs);
  if (fd < 0) return nullptr;
  if (!settings.tls) return std::unique_ptr<Channel>(new Channel(fd, nullptr));
  SSL* ssl = SSL_new(settings.tls->context());
  const std::string& name = settings.tls->serverName().empty() ? settings.endpoint.host : settings.tls->serverName();
  std::string fault = "cannot set up TLS";
  if (ssl != nullptr && attach(ssl, fd) && expectServer(ssl, name) && handshake(ssl, fd, deadline, fault))
    return std::unique_ptr<Channel>(new Channel(fd, ssl));
  reportOnce("TLS with " + settings.endpoint.host + ":" + settings.endpoint.port + " failed: " + fault);
  SSL_free(ssl);
  ::close(fd);
  return nullptr;
}

Channel::~Channel() {
  SSL_free(ssl_);  // without a closing alert: the server treats an end as an end
  ::close(fd_);
}

ssize_t Channel::receive(char* buffer, size_t n) {
  if (ssl_ == nullptr) {
    const ssize_t r = ::recv(fd_, buffer, n, MSG_DONTWAIT);
    if (r > 0) return r;
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
  }
  ERR_clear_error();
  const int r = SSL_read(ssl_, buffer, static_cast<int>(n));
  if (r > 0) return r;
  const int why = SSL_get_error(ssl_, r);
  return why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

ssize_t Channel::send(const char* data, size_t n) {
  if (ssl_ == nullptr) {
    const ssize_t w = ::send(fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) return w;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  }
  ERR_clear_error();
  const int w = SSL_write(ssl_, data, static_cast<int>(n));
  if (w > 0) return w;
  const int why = SSL_get_error(ssl_, w);
  return why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

}  // namespace trelmon::evsink
