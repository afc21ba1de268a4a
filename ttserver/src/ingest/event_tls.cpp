// Building the event port's TLS context and reading its token.
#include "ingest/event_tls.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <fstream>
#include <string>
#include <stdexcept>

#include "ttwire.h"

namespace trelmon::tt {

// On plain TCP no security file may be named at all; under TLS the certificate and key are both
// required, while the client CA and token file stay optional.
bool checkEventSecurity(const EventSecurityOptions& o, std::string& error) {
  if (!o.tls) {
    // A token or a client certificate on plain TCP would travel or be asked for in clear.
    if (!o.certFile.empty() || !o.keyFile.empty() || !o.clientCaFile.empty() || !o.tokenFile.empty()) {
      error = "--tls-cert, --tls-key, --tls-client-ca and --token-file need --listen tls:HOST:PORT";
      return false;
    }
    return true;
  }
  if (o.certFile.empty() || o.keyFile.empty()) {
    error = "--listen tls:HOST:PORT needs --tls-cert and --tls-key";
    return false;
  }
  return true;
}

EventSecrets::EventSecrets() = default;
EventSecrets::~EventSecrets() = default;

// stat follows symbolic links, so the mode checked is that of the file reached. Masking with 077
// keeps the group and other bits: for example 0640 leaves 040 and is refused, while 0600 leaves 0
// and passes.
bool ownerOnlyFile(const std::string& option, const std::string& path, std::string& error) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    error = "cannot read " + option + " " + path + ": " + std::strerror(errno);
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    error = option + " " + path + " can be read or written by others than its owner (chmod 600 it)";
    return false;
  }
  return true;
}

// Both permission checks run before any file is loaded, and the key file is checked only under
// TLS. A thrown error becomes the error text, and out may then already hold the TLS context when
// the token file fails afterwards.
bool loadEventSecrets(const EventSecurityOptions& o, EventSecrets& out, std::string& error) {
  if (o.tls && !ownerOnlyFile("--tls-key", o.keyFile, error)) return false;
  if (!o.tokenFile.empty() && !ownerOnlyFile("--token-file", o.tokenFile, error)) return false;
  try {
    if (o.tls) out.tls = makeEventTlsContext(o);
    if (!o.tokenFile.empty()) out.token = readTokenFile(o.tokenFile);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

std::unique_ptr<asio::ssl::context> makeEventTlsContext(const EventSecurityOptions& o) {
  // The minimum protocol version is set through the native OpenSSL handle, so any offer older than
  // TLS 1.2 fails the handshake.
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression |
                       asio::ssl::context::single_dh_use);
  // Runs one loading step with an error code and turns a failure into a runtime_error naming the
  // option and its path.
  auto use = [](const std::string& what, const std::string& path, auto&& load) {
    asio::error_code ec;
    load(ec);
    if (ec) throw std::runtime_error("cannot use " + what + " " + path + ": " + ec.message());
  };
  use("--tls-cert", o.certFile, [&](asio::error_code& ec) { context->use_certificate_chain_file(o.certFile, ec); });
  use("--tls-key", o.keyFile,
      [&](asio::error_code& ec) { context->use_private_key_file(o.keyFile, asio::ssl::context::pem, ec); });
  // The certificate and the key are each loaded on their own; this call checks that the loaded key
  // matches the certificate's public key.
  if (SSL_CTX_check_private_key(ctx) != 1)
    throw std::runtime_error("--tls-key " + o.keyFile + " does not belong to --tls-cert " + o.certFile);
  if (!o.clientCaFile.empty()) {
    use("--tls-client-ca", o.clientCaFile, [&](asio::error_code& ec) { context->load_verify_file(o.clientCaFile, ec); });
    // verify_fail_if_no_peer_cert makes a client without a certificate fail the handshake, not
    // only a client whose certificate the CA did not sign.
    context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  }
  return context;
}

std::string readTokenFile(const std::string& path) {
  // The file is read in binary mode, so a Windows line end keeps its '\r', which is then removed
  // by hand.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read --token-file " + path);
  // One byte more than a token and its line end may take, so that a longer one shows.
  std::string token(kMaxTokenBytes + 3, '\0');
  in.read(token.data(), static_cast<std::streamsize>(token.size()));
  token.resize(static_cast<size_t>(in.gcount()));
  // With no '\n' in what was read, find gives npos and substr keeps it all. For example, "abc\r\n"
  // becomes "abc\r" here and "abc" below.
  token = token.substr(0, token.find('\n'));
  if (!token.empty() && token.back() == '\r') token.pop_back();
  // A file whose first line is longer than kMaxTokenBytes is caught here, since the read took at
  // least one byte past that limit.
  if (token.empty() || token.size() > kMaxTokenBytes)
    throw std::runtime_error("--token-file " + path + ": the token's first line must hold 1 to " +
                             std::to_string(kMaxTokenBytes) + " bytes");
  return token;
}

bool tokenMatches(const std::string& sent, const std::string& required) {
  // Only the length can end the comparison early; CRYPTO_memcmp then looks at every byte whatever
  // their values, so its time does not show where a sent token first differs.
  if (sent.size() != required.size()) return false;
  return CRYPTO_memcmp(sent.data(), required.data(), sent.size()) == 0;
}

}  // namespace trelmon::tt
