// A bare TLS client of the event port for tests that send what no library would: it
// shakes hands (with a client certificate when given, without checking the server),
// writes raw bytes and waits for the server to close.
#pragma once
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "raw_client.h"

namespace trelmon::testing {

class TlsRawClient {
 public:
  // certFile/keyFile: the client certificate to show, none when empty.
  explicit TlsRawClient(const std::string& certFile = "", const std::string& keyFile = "")
      : ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
    // A write to a connection the server closed fails instead of ending the test.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
    if (!certFile.empty()) {
      certOk_ = SSL_CTX_use_certificate_chain_file(ctx_.get(), certFile.c_str()) == 1 &&
                SSL_CTX_use_PrivateKey_file(ctx_.get(), keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    }
  }
  ~TlsRawClient() { disconnect(); }
  TlsRawClient(const TlsRawClient&) = delete;
  TlsRawClient& operator=(const TlsRawClient&) = delete;

  // Connects from address from and shakes hands; false when either fails (a server
  // that requires a certificate may only refuse at the first read under TLS 1.3).
  bool connect(int port, const char* from = "127.0.0.1") {
    disconnect();
    if (!certOk_) return false;
    fd_ = rawConnect(port, from);
    if (fd_ < 0) return false;
    ssl_ = SSL_new(ctx_.get());
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }
  // Writes all of bytes; false when the connection broke.
  bool send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      size_t n = 0;
      if (SSL_write_ex(ssl_, bytes.data() + at, bytes.size() - at, &n) != 1) return false;
      at += n;
    }
    return true;
  }
  // Reads until the server closes or breaks the connection (true), or the socket's
  // 30 s receive timeout ends (false).
  bool closedByServer() {
    char buf[256];
    for (;;) {
      size_t n = 0;
      if (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) continue;
      const int err = SSL_get_error(ssl_, 0);
      if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SSL) return true;
      if (err == SSL_ERROR_SYSCALL) return errno == 0 || errno == ECONNRESET || errno == EPIPE;
      return false;
    }
  }
  // The connection's socket, -1 when there is none.
  int fd() const { return fd_; }
  void disconnect() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  bool certOk_ = true;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

}  // namespace trelmon::testing
