// The library's TLS to the tracking server, from its configuration file: the CA that
// must have signed the server's certificate, the name the certificate must carry, and
// the client certificate to show when the server asks for one.
#pragma once
#include <memory>
#include <string>

struct ssl_ctx_st;

namespace trelmon::evsink {

struct TlsSettings {
  bool enabled = false;     // tls = on
  std::string caFile;       // ca: "" trusts the system's CAs
  std::string certFile;     // cert, with key: the client certificate
  std::string keyFile;      // key
  std::string serverName;   // servername: "" checks the host of the server address
};

// One TLS client context, shared by the connections of one link.
class ClientTls {
 public:
  // Null, with the reason in error, when a file cannot be used.
  static std::shared_ptr<const ClientTls> make(const TlsSettings& settings, std::string& error);
  ~ClientTls();
  ClientTls(const ClientTls&) = delete;
  ClientTls& operator=(const ClientTls&) = delete;
  ssl_ctx_st* context() const { return ctx_; }
  const std::string& serverName() const { return serverName_; }

 private:
  ClientTls(ssl_ctx_st* ctx, std::string serverName) : ctx_(ctx), serverName_(std::move(serverName)) {}
  ssl_ctx_st* ctx_;
  std::string serverName_;
};

}  // namespace trelmon::evsink
