// Building the TLS client context from the configured files.
#include "client_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace trelmon::evsink {
namespace {
// Takes the oldest error in this thread's OpenSSL error queue and clears the queue, so a later
// failure cannot report a stale reason.
std::string lastSslError() {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return text;
}
}  // namespace

std::shared_ptr<const ClientTls> ClientTls::make(const TlsSettings& s, std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    error = "cannot make a TLS context: " + lastSslError();
    return nullptr;
  }
  // From here on the context is owned, so every early return below frees it through the
  // destructor.
  std::shared_ptr<const ClientTls> tls(new ClientTls(ctx, s.serverName));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With SSL_VERIFY_PEER and no callback, a handshake fails when the server's certificate does not
  // chain to the trust loaded next.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Partial writes let a send return after taking part of a buffer, and a repeated write may come
  // from a different address holding the same bytes.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const bool trusted = s.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                        : SSL_CTX_load_verify_locations(ctx, s.caFile.c_str(), nullptr) == 1;
  if (!trusted) {
    error = "cannot load the CA " + (s.caFile.empty() ? std::string("certificates of the system") : s.caFile) + ": " +
            lastSslError();
    return nullptr;
  }
  // Setting exactly one of the two is refused; both empty means no client certificate.
  if (s.certFile.empty() != s.keyFile.empty()) {
    error = "cert and key go together";
    return nullptr;
  }
  if (!s.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, s.certFile.c_str()) != 1) {
      error = "cannot use cert " + s.certFile + ": " + lastSslError();
      return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, s.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      error = "cannot use key " + s.keyFile + " with cert " + s.certFile + ": " + lastSslError();
      return nullptr;
    }
  }
  return tls;
}

ClientTls::~ClientTls() { SSL_CTX_free(ctx_); }

}  // namespace trelmon::evsink
