// The event port's security settings: TLS with the server's certificate, and what a
// client must show to be served (a certificate signed by a given CA, a token in its
// HELLO, or both).
#pragma once
#include <memory>
#include <string>

namespace asio::ssl {
class context;
}

namespace trelmon::tt {

struct EventSecurityOptions {
  bool tls = false;          // the listen address was tls:HOST:PORT
  std::string certFile;      // --tls-cert: the server's certificate chain (PEM)
  std::string keyFile;       // --tls-key: its private key (PEM)
  std::string clientCaFile;  // --tls-client-ca: clients must present a certificate it signed
  std::string tokenFile;     // --token-file: clients must send the token it holds in HELLO
};

// Whether the options make sense together; the reason in error when not.
bool checkEventSecurity(const EventSecurityOptions& options, std::string& error);

// What the security options load: the event port's TLS context (null on plain TCP)
// and the token every HELLO must carry (empty: none).
struct EventSecrets {
  EventSecrets();
  ~EventSecrets();  // where the TLS context is a complete type
  std::unique_ptr<asio::ssl::context> tls;
  std::string token;
};

// Loads the files the options name, refusing a key or token file that others than its
// owner may read or write, a key that does not belong to the certificate, and any
// file that cannot be used; the reason, naming the file, in error. The server calls it
// before it makes its store, so that a bad configuration leaves nothing behind.
bool loadEventSecrets(const EventSecurityOptions& options, EventSecrets& out, std::string& error);

// Whether path is a file only its owner may read or write; the reason in error when not.
bool ownerOnlyFile(const std::string& option, const std::string& path, std::string& error);

// The TLS context of the event port (TLS 1.2 or newer); throws std::runtime_error naming
// the file that cannot be used.
std::unique_ptr<asio::ssl::context> makeEventTlsContext(const EventSecurityOptions& options);

// The token of a token file: its first line without the line end. Throws
// std::runtime_error when the file cannot be read, or the token is empty or too long.
std::string readTokenFile(const std::string& path);

// Compares a token a client sent with the required one in constant time.
bool tokenMatches(const std::string& sent, const std::string& required);

}  // namespace trelmon::tt
