// The event port's frame reader behind TLS. The input's first two bytes seed the sizes
// of the client's TLS writes and of the server's reads; the rest is the plaintext the
// client sends. Property: the reader hands over exactly the frames (and stops at the
// same malformed length) that splitting the whole plaintext at once gives, however
// the records and reads cut it. With the first byte odd, the rest instead goes into
// the server's side of the connection as raw TLS records after the handshake, which
// must end in an error and never in a frame.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ingest/frame_reader.h"
#include "ttwire.h"

using namespace trelmon::tt;

namespace {

struct Contexts {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
};

// A key and a self-signed certificate made once, in memory.
Contexts makeContexts() {
  Contexts c;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  c.server = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(c.server, cert);
  SSL_CTX_use_PrivateKey(c.server, key);
  c.client = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(c.client, SSL_VERIFY_NONE, nullptr);
  // TLS 1.2 resumes a session without a new key exchange: each input after the first
  // costs an abbreviated handshake, and the runs go many times faster.
  SSL_CTX_set_max_proto_version(c.client, TLS1_2_VERSION);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (c.server == nullptr || c.client == nullptr) std::abort();
  return c;
}

// Two SSL objects joined by a BIO pair.
struct Pair {
  SSL* client;
  SSL* server;
  BIO* serverNet;  // the server's end: what the network would hand the server
  Pair(const Contexts& c) : client(SSL_new(c.client)), server(SSL_new(c.server)) {
    BIO* a = nullptr;
    BIO* b = nullptr;
    BIO_new_bio_pair(&a, 1 << 17, &b, 1 << 17);
    SSL_set_bio(client, a, a);
    SSL_set_bio(server, b, b);
    serverNet = a;
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
  }
  ~Pair() {
    SSL_free(client);
    SSL_free(server);
  }
  bool handshake() {
    static SSL_SESSION* resumed = nullptr;
    if (resumed != nullptr) SSL_set_session(client, resumed);
    for (int round = 0; round < 20; ++round) {
      int c = SSL_do_handshake(client);
      int s = SSL_do_handshake(server);
      if (c == 1 && s == 1) {
        if (resumed == nullptr) resumed = SSL_get1_session(client);
        return true;
      }
    }
    return false;
  }
};

// The sizes of the writes and reads, from a small generator seeded by the input.
struct Cuts {
  uint32_t state;
  size_t next(size_t most) {
    state = state * 1103515245u + 12345u;
    return 1 + (state >> 8) % most;
  }
};

struct Split {
  std::vector<std::string> frames;
  bool malformed = false;
};

// The frames of the whole plaintext at once, as the wire format defines them.
Split splitWhole(const unsigned char* data, size_t size) {
  Split out;
  size_t at = 0;
  while (size - at >= 4) {
    uint32_t len = frameBodyLength(data + at);
    if (len < 2 || len > kMaxFrameBody) {
      out.malformed = true;
      break;
    }
    if (size - at - 4 < len) break;
    out.frames.emplace_back(reinterpret_cast<const char*>(data + at + 4), len);
    at += 4 + len;
  }
  return out;
}

// Reads all the server's side has into reader, in reads of fuzzed size.
bool drain(SSL* server, FrameReader& reader, Cuts& cuts, Split& got) {
  for (;;) {
    if (reader.room() == 0) std::abort();  // the reader always makes room for a whole frame
    int n = SSL_read(server, reader.space(), static_cast<int>(cuts.next(reader.room())));
    if (n <= 0) return SSL_get_error(server, n) == SSL_ERROR_WANT_READ;
    reader.filled(static_cast<size_t>(n));
    size_t bytes = 0;
    std::string error;
    const FrameReader::Outcome outcome = reader.take(
        [&](const unsigned char* body, uint32_t length) {
          got.frames.emplace_back(reinterpret_cast<const char*>(body), length);
          Frame frame;
          std::string why;
          decodeFrame(body, length, frame, why);  // decoding must not fault, whatever it says
          return true;
        },
        bytes, error);
    if (outcome != FrameReader::Outcome::kReadOn) {
      got.malformed = true;
      return false;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Contexts contexts = makeContexts();
  if (size < 2) return 0;
  Cuts cuts{static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8)};
  const bool raw = data[0] & 1;
  data += 2;
  size -= 2;
  Pair pair(contexts);
  if (!pair.handshake()) std::abort();
  // As on a connection past its HELLO: every frame length the wire format allows.
  FrameReader reader;
  reader.authenticated();
  Split got;
  if (raw) {
    // Records nobody encrypted with this connection's keys: the server reads nothing.
    size_t written = BIO_write(pair.serverNet, data, static_cast<int>(size)) > 0 ? size : 0;
    (void)written;
    drain(pair.server, reader, cuts, got);
    if (!got.frames.empty()) std::abort();
    return 0;
  }
  size_t at = 0;
  bool open = true;
  while (at < size && open) {
    size_t chunk = cuts.next(size - at < 16384 ? size - at : 16384);
    if (SSL_write(pair.client, data + at, static_cast<int>(chunk)) != static_cast<int>(chunk)) std::abort();
    at += chunk;
    open = drain(pair.server, reader, cuts, got);
  }
  Split whole = splitWhole(data, size);
  if (got.malformed != whole.malformed || got.frames != whole.frames) std::abort();
  return 0;
}
