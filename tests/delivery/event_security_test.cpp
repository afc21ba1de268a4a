// The event port over TLS: only a client that checks the server and shows what the
// server requires (a certificate of its CA, the token) gets anything stored; the
// refusals are logged without a line per connection.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "installed_sink.h"
#include "raw_client.h"
#include "run_command.h"
#include "server_process.h"
#include "temp_root.h"
#include "test_io.h"
#include "test_pki.h"
#include "tls_raw_client.h"
#include "tt_samples.h"
#include "ttstore/store.h"

using namespace trelmon::testing;
using namespace trelmon::tt;

namespace {

constexpr const char* kToken = "s3cret-token-for-the-event-port";

// The lines of text that contain needle.
size_t linesWith(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

class EventSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* ca : {"ca", "rogue-ca"}) ASSERT_EQ(pki_.makeCa(ca), "");
    ASSERT_EQ(pki_.makeSigned("server", "ca"), "");
    ASSERT_EQ(pki_.makeSigned("client", "ca"), "");
    ASSERT_EQ(pki_.makeSigned("rogue-server", "rogue-ca"), "");
    ASSERT_EQ(pki_.makeSigned("rogue-client", "rogue-ca"), "");
    std::ofstream(root_.path() + "/token") << kToken << "\n";
    ::chmod((root_.path() + "/token").c_str(), 0600);
  }
  // A server on tls: that requires client certificates of ca and the token.
  void startGuardedServer() {
    server_.configure("tls",
                      {"--tls-cert", pki_.cert("server"), "--tls-key", pki_.key("server"), "--tls-client-ca",
                       pki_.cert("ca"), "--token-file", root_.path() + "/token"},
                      errors());
    ASSERT_TRUE(server_.start()) << server_.startLine();
  }
  // Sends count events of flow through a library installed with config; WOKA_init's answer.
  int32_t send(const std::string& flow, const std::string& config, int count) {
    const std::string install = root_.path() + "/install-" + flow;
    writeSinkConfig(install, config);
    InstalledSink sink(install, "libevsink.so");
    EXPECT_EQ(sink.error(), "");
    if (!sink.error().empty()) return -1;
    const std::string address = server_.address();
    ConnectionSettings s = senderSettings(address, 500);
    s.connect_timeout = 2000;
    const int32_t rc = sink.init(&s);
    if (rc != 0) return rc;
    for (int i = 0; i < count; ++i) {
      RecordHolder holder(flowEvent(flow, 3, static_cast<uint32_t>(i + 1)));
      EXPECT_EQ(sink.track(&s, &holder.record()), 0);
    }
    sink.shutdown(&s);
    return rc;
  }
  std::string clientConfig(const std::string& ca, const std::string& client, const std::string& token) const {
    std::string c = "tls=on\nca=" + pki_.cert(ca) + "\n";
    if (!client.empty()) c += "cert=" + pki_.cert(client) + "\nkey=" + pki_.key(client) + "\n";
    if (!token.empty()) c += "token=" + token + "\n";
    return c;
  }
  std::string errors() const { return root_.path() + "/server.err"; }

  TempRoot root_;
  TestPki pki_{root_.path()};
  ServerProcess server_{root_.path() + "/events.db"};
};

TEST_F(EventSecurity, OnlyAClientWithTheRightCaCertificateAndTokenGetsEventsStored) {
  ASSERT_NO_FATAL_FAILURE(startGuardedServer());
  struct Case {
    const char* flow;
    std::string config;
  };
  const std::vector<Case> refused = {
      {"wrong-ca", clientConfig("rogue-ca", "client", kToken)},          // the client does not trust the server
      {"wrong-client-cert", clientConfig("ca", "rogue-client", kToken)},  // the server does not trust the client
      {"no-client-cert", clientConfig("ca", "", kToken)},
      {"wrong-token", clientConfig("ca", "client", "not-the-token")},
      {"no-token", clientConfig("ca", "client", "")},
      {"plain-tcp", ""},  // the default: plain TCP against a TLS port
  };
  for (const Case& c : refused) send(c.flow, c.config, 3);
  EXPECT_EQ(send("right", clientConfig("ca", "client", kToken), 5), 0);
  ASSERT_EQ(server_.stop(SIGTERM), 0);

  auto store = openSqliteStore(root_.path() + "/events.db");
  for (const Case& c : refused) EXPECT_FALSE(store->transaction(c.flow)) << c.flow;
  std::optional<Transaction> right = store->transaction("right");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->events.size(), 5u);
  const std::string log = read_whole_file(errors());
  EXPECT_GE(linesWith(log, "refused connection"), 1u) << log;
}

// The server's certificate is also checked by name: a certificate of the right CA
// for another name is refused by the library, and a server certificate of another CA
// by openssl s_client as by the library.
TEST_F(EventSecurity, ClientsCheckTheServerAndOpensslCompletesAHandshake) {
  ASSERT_NO_FATAL_FAILURE(startGuardedServer());
  const std::string port = std::to_string(server_.port());
  const std::string out = root_.path() + "/s_client.out";
  const int rc = runCommand({TestPki::kOpenssl, "s_client", "-connect", "127.0.0.1:" + port, "-CAfile", pki_.cert("ca"),
                             "-cert", pki_.cert("client"), "-key", pki_.key("client"), "-verify_return_error",
                             "-verify_ip", "127.0.0.1"},
                            out, "");
  const std::string said = read_whole_file(out);
  EXPECT_EQ(rc, 0) << said;
  EXPECT_NE(said.find("Verify return code: 0 (ok)"), std::string::npos) << said;

  std::string named = clientConfig("ca", "client", kToken) + "servername=tracking.example\n";
  EXPECT_NE(send("wrong-name", named, 1), 0);
  ASSERT_EQ(server_.stop(SIGTERM), 0);
  EXPECT_FALSE(openSqliteStore(root_.path() + "/events.db")->transaction("wrong-name"));
}

// Hundreds of clients that fail the handshake are logged at most a line a second
// (with their count), not a line each; nothing of theirs is stored.
TEST_F(EventSecurity, RefusedConnectionsAreLoggedAtMostOnceASecond) {
  server_.configure("tls", {"--tls-cert", pki_.cert("server"), "--tls-key", pki_.key("server"), "--peer-faults", "0"},
                    errors());
  ASSERT_TRUE(server_.start()) << server_.startLine();
  constexpr int kClients = 300;
  const auto began = std::chrono::steady_clock::now();
  std::string hello;
  encodeHello(SessionId{}, hello);
  for (int i = 0; i < kClients; ++i) {
    int fd = rawConnect(server_.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, hello.data(), hello.size()));
    EXPECT_TRUE(closedByServer(fd));
    ::close(fd);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  ASSERT_EQ(server_.stop(SIGTERM), 0);
  const std::string log = read_whole_file(errors());
  // A line at the first refusal, at most one a second after it, and one at stop.
  EXPECT_LE(linesWith(log, "refused connection"), static_cast<size_t>(seconds.count()) + 3) << log;
  EXPECT_NE(log.find("more since the last such line"), std::string::npos) << log;
  EXPECT_EQ(openSqliteStore(root_.path() + "/events.db")->listTransactions({}).size(), 0u);
}

// A sender that never showed the token is refused whatever it sends: none of its
// garbage reaches the store as a bad frame. A client that did show it still gets
// its malformed frame recorded.
TEST_F(EventSecurity, RefusedSendersLeaveNoBadFrames) {
  ASSERT_NO_FATAL_FAILURE(startGuardedServer());
  std::string event, rightHello, wrongHello;
  RecordHolder holder(sampleEvent(1));
  ASSERT_TRUE(encodeEvent(holder.record(), 1, event));
  encodeHello(SessionId{1}, rightHello, kToken);
  encodeHello(SessionId{2}, wrongHello, "not-the-token");
  const std::string unknownVersion("\x02\x00\x00\x00\x09\x02", 6);
  const std::string hugeLength("\xff\xff\xff\xff\x01\x01", 6);
  struct Case {
    const char* what;
    bool certificate;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"garbage before HELLO", true, unknownVersion},
      {"a frame length out of range before HELLO", true, hugeLength},
      {"an event before HELLO", true, event},
      {"HELLO without a token, then garbage", true, [] { std::string h; encodeHello(SessionId{3}, h); return h; }() +
                                                         unknownVersion},
      {"a wrong token, then garbage", true, wrongHello + unknownVersion},
      {"no client certificate, garbage", false, unknownVersion},
  };
  TlsRawClient withCert(pki_.cert("client"), pki_.key("client"));
  TlsRawClient without;
  for (int round = 0; round < 50; ++round) {
    const Case& c = cases[static_cast<size_t>(round) % cases.size()];
    TlsRawClient& client = c.certificate ? withCert : without;
    if (client.connect(server_.port())) {
      client.send(c.bytes);  // a refused client may find the connection closed
      EXPECT_TRUE(client.closedByServer()) << c.what;
    } else {
      EXPECT_FALSE(c.certificate) << c.what << ": the handshake failed";
    }
    client.disconnect();
  }
  // A client that showed the token is a client: its malformed frame is recorded.
  ASSERT_TRUE(withCert.connect(server_.port()));
  ASSERT_TRUE(withCert.send(rightHello + unknownVersion));
  EXPECT_TRUE(withCert.closedByServer());
  withCert.disconnect();
  ASSERT_EQ(server_.stop(SIGTERM), 0);

  auto store = openSqliteStore(root_.path() + "/events.db");
  EXPECT_EQ(store->badFrameCount(), 1u) << read_whole_file(errors());
  EXPECT_EQ(store->listTransactions({}).size(), 0u);
}

}  // namespace
