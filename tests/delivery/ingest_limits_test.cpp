// What connections may hold of the server: many connections that each declare a long
// frame and send most of it (after HELLO, or before it on a port that requires a
// token) take no more memory than the server's limit for long frames, and a
// connection past HELLO that says nothing is closed, while the tracking library's
// keep-alive holds its own connection open.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "installed_sink.h"
#include "process_stats.h"
#include "raw_client.h"
#include "server_process.h"
#include "temp_root.h"
#include "test_io.h"
#include "test_pki.h"
#include "tls_raw_client.h"
#include "tt_samples.h"
#include "ttstore/store.h"
#include "waiting.h"

using namespace trelmon::testing;
using namespace trelmon::tt;

namespace {

constexpr const char* kToken = "the-event-port-token";

// True when the server has closed fd (what it sent before is read and dropped).
bool closedNow(int fd) {
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || errno == ECONNRESET;
  }
}

// How often needle occurs in text.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The start of a frame declaring the longest body the wire format allows, one
// mebibyte less 10 bytes of it: a frame that is never finished.
std::string unfinishedLongFrame() {
  std::string frame(kMaxFrameBody - 10, '\0');
  for (int i = 0; i < 4; ++i) frame[static_cast<size_t>(i)] = static_cast<char>((kMaxFrameBody >> (8 * i)) & 0xFF);
  frame[4] = static_cast<char>(kWireVersion);
  frame[5] = static_cast<char>(kFrameEvent);
  return frame;
}

}  // namespace

// 300 connections from 4 addresses each hold an unfinished 1 MiB frame: without a
// server-wide limit that is 300 MiB of the server's memory. With 8 MiB for long
// frames, at most 8 connections keep theirs; the rest are closed, and the server's
// peak memory grows by far less than the flood sent. Before HELLO on a port that
// requires a token, no long frame is buffered at all.
TEST(IngestLimits, ManyUnfinishedLongFramesTakeNoMoreMemoryThanTheLimit) {
  constexpr int kConnections = 300;
  constexpr size_t kFrameMemory = 8u << 20;
  // Half of what the flood's frames take when nothing limits them: room for the
  // sanitizers' own overhead, far below the fault.
  constexpr long kMostGrowthKb = kConnections * 1024 / 2;
  TempRoot root;
  TestPki pki(root.path());
  ASSERT_EQ(pki.makeCa("ca"), "");
  ASSERT_EQ(pki.makeSigned("server", "ca"), "");
  const std::string tokenFile = root.path() + "/token";
  std::ofstream(tokenFile) << kToken << "\n";
  ::chmod(tokenFile.c_str(), 0600);
  const std::string frame = unfinishedLongFrame();
  const std::vector<std::string> limits = {"--frame-memory", std::to_string(kFrameMemory), "--peer-connections", "0",
                                           "--connections", "1000"};
  struct Case {
    const char* what;
    bool beforeHello;  // on a TLS port that requires a token, with no HELLO sent
  };
  for (const Case& c : {Case{"after HELLO", false}, Case{"before HELLO", true}}) {
    SCOPED_TRACE(c.what);
    const std::string db = root.path() + "/events-" + (c.beforeHello ? "tls" : "tcp") + ".db";
    ServerProcess server(db);
    std::vector<std::string> options = limits;
    if (c.beforeHello)
      options.insert(options.end(), {"--tls-cert", pki.cert("server"), "--tls-key", pki.key("server"),
                                     "--token-file", tokenFile});
    server.configure(c.beforeHello ? "tls" : "tcp", options, root.path() + "/server.err");
    ASSERT_TRUE(server.start()) << server.startLine();
    const long before = vmHwmKb(server.pid());
    ASSERT_GT(before, 0);

    std::string hello;
    encodeHello(SessionId{7}, hello);
    std::vector<int> plain;
    std::vector<std::unique_ptr<TlsRawClient>> tls;
    for (int i = 0; i < kConnections; ++i) {
      const std::string from = "127.0.0." + std::to_string(1 + i % 4);
      if (c.beforeHello) {
        auto client = std::make_unique<TlsRawClient>();
        ASSERT_TRUE(client->connect(server.port(), from.c_str()));
        client->send(frame);  // the server may close before it has all
        tls.push_back(std::move(client));
      } else {
        int fd = rawConnect(server.port(), from.c_str());
        ASSERT_GE(fd, 0);
        const std::string bytes = hello + frame;
        for (size_t at = 0; at < bytes.size();) {
          ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;  // closed by the server
          at += static_cast<size_t>(n);
        }
        plain.push_back(fd);
      }
    }
    if (c.beforeHello) {
      for (auto& client : tls) EXPECT_TRUE(client->closedByServer());
    } else {
      size_t closed = 0;
      EXPECT_TRUE(eventually([&] {
        closed = 0;
        for (int fd : plain) closed += closedNow(fd) ? 1 : 0;
        return closed >= kConnections - kFrameMemory / (1u << 20);
      })) << closed << " of " << kConnections << " closed";
    }
    const long grown = vmHwmKb(server.pid()) - before;
    EXPECT_LT(grown, kMostGrowthKb) << "the server's peak memory grew by " << grown << " kB";
    for (int fd : plain) ::close(fd);
    tls.clear();
    ASSERT_EQ(server.stop(SIGTERM), 0);
    EXPECT_EQ(openSqliteStore(db)->badFrameCount(), 0u) << "no bad frame: refused, or turned away for room";
  }
  const std::string log = read_whole_file(root.path() + "/server.err");
  EXPECT_NE(log.find("no room for a frame of"), std::string::npos) << log.substr(0, 2000);
}

// A connection past HELLO that sends nothing is closed after the idle timeout, not
// before; the library's keep-alive (shorter than the timeout) holds its connection,
// and without it the same library's connection is closed as idle.
TEST(IngestLimits, IdleConnectionsAreClosedAndTheLibraryKeepsItsOwnAlive) {
  TempRoot root;
  const std::string log = root.path() + "/server.err";
  ServerProcess server(root.path() + "/events.db");
  server.configure("tcp", {"--idle-timeout", "3"}, log);
  ASSERT_TRUE(server.start()) << server.startLine();

  int fd = rawConnect(server.port());
  ASSERT_GE(fd, 0);
  std::string hello;
  encodeHello(SessionId{9}, hello);
  ASSERT_TRUE(send_all(fd, hello.data(), hello.size()));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedByServer(fd));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2900));
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return read_whole_file(log).find("idle connection") != std::string::npos; }));

  struct Case {
    const char* flow;
    const char* keepAlive;
    bool closedAsIdle;
  };
  for (const Case& c : {Case{"kept-alive", "1", false}, Case{"silent", "0", true}}) {
    SCOPED_TRACE(c.flow);
    const std::string install = root.path() + "/install-" + c.flow;
    writeSinkConfig(install, std::string("keepalive=") + c.keepAlive + "\n");
    InstalledSink sink(install, "libevsink.so");
    ASSERT_EQ(sink.error(), "");
    const std::string address = server.address();
    ConnectionSettings s = senderSettings(address, 100);
    ASSERT_EQ(sink.init(&s), 0);
    RecordHolder first(flowEvent(c.flow, 3, 1));
    ASSERT_EQ(sink.track(&s, &first.record()), 0);
    const size_t idleLines = occurrences(read_whole_file(log), "idle connection");
    // Silence longer than the idle timeout is what this case is about.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    RecordHolder second(flowEvent(c.flow, 4, 2));
    ASSERT_EQ(sink.track(&s, &second.record()), 0);
    EXPECT_EQ(sink.shutdown(&s), 0) << "both events acknowledged";
    // Idle closings further apart than a second each get a line of their own at once.
    const std::string text = read_whole_file(log);
    EXPECT_EQ(occurrences(text, "idle connection") > idleLines, c.closedAsIdle) << text;
  }
  ASSERT_EQ(server.stop(SIGTERM), 0);
  auto store = openSqliteStore(root.path() + "/events.db");
  for (const char* flow : {"kept-alive", "silent"}) {
    std::optional<Transaction> t = store->transaction(flow);
    ASSERT_TRUE(t) << flow;
    EXPECT_EQ(t->events.size(), 2u) << flow;
  }
}
