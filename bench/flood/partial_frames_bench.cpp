// The tracking server's peak memory while many connections each hold an unfinished
// frame that declares the longest body the wire format allows: 1,000 connections from
// four addresses send HELLO and 1 MiB less 10 bytes of such a frame, on a plain port
// with the default limits; then the same frames before HELLO on a TLS port that
// requires a token. Against the server's peak memory at rest, measured in the same run.
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "process_stats.h"
#include "raw_client.h"
#include "server_process.h"
#include "temp_root.h"
#include "test_pki.h"
#include "tls_raw_client.h"
#include "ttwire.h"

using namespace trelmon::testing;
using namespace trelmon::tt;

namespace {

// True when the server has closed fd (what it sent before is read and dropped).
bool closedNow(int fd) {
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || errno == ECONNRESET;
  }
}

std::string unfinishedLongFrame() {
  std::string frame(kMaxFrameBody - 10, '\0');
  for (int i = 0; i < 4; ++i) frame[static_cast<size_t>(i)] = static_cast<char>((kMaxFrameBody >> (8 * i)) & 0xFF);
  frame[4] = static_cast<char>(kWireVersion);
  frame[5] = static_cast<char>(kFrameEvent);
  return frame;
}

struct Result {
  long restKb = 0;
  long peakKb = 0;
  int open = 0;  // connections the server still held at the end
  double seconds = 0;
};

// Sends every connection its frame (after HELLO, or before it over TLS) and holds them.
bool flood(ServerProcess& server, bool tls, int connections, Result& r) {
  r.restKb = vmHwmKb(server.pid());
  const std::string frame = unfinishedLongFrame();
  std::string hello;
  encodeHello(SessionId{5}, hello);
  std::vector<int> plain;
  std::vector<std::unique_ptr<TlsRawClient>> clients;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < connections; ++i) {
    const std::string from = "127.0.0." + std::to_string(1 + i % 4);
    if (tls) {
      auto client = std::make_unique<TlsRawClient>();
      if (client->connect(server.port(), from.c_str())) client->send(frame);
      clients.push_back(std::move(client));
      continue;
    }
    int fd = rawConnect(server.port(), from.c_str());
    if (fd < 0) return false;
    const std::string bytes = hello + frame;
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    plain.push_back(fd);
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  r.peakKb = vmHwmKb(server.pid());
  for (int fd : plain) r.open += closedNow(fd) ? 0 : 1;
  // Under TLS the server's closing shows on the socket too (its alert is read and dropped).
  for (const auto& client : clients) r.open += client->fd() < 0 || closedNow(client->fd()) ? 0 : 1;
  for (int fd : plain) ::close(fd);
  return r.restKb > 0 && r.peakKb > 0;
}

void report(const char* name, int connections, const Result& r) {
  std::printf("%s: %d connections in %.1f s, %d still open at the end\n", name, connections, r.seconds, r.open);
  std::printf("  server peak memory %.1f MB at rest, %.1f MB after (ratio %.2f)\n", r.restKb / 1024.0,
              r.peakKb / 1024.0, static_cast<double>(r.peakKb) / static_cast<double>(r.restKb));
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 1000;
  TempRoot root;
  TestPki pki(root.path());
  if (!pki.makeCa("ca").empty() || !pki.makeSigned("server", "ca").empty()) {
    std::fprintf(stderr, "partial_frames_bench: cannot make certificates\n");
    return 1;
  }
  const std::string token = root.path() + "/token";
  std::ofstream(token) << "a-token\n";
  ::chmod(token.c_str(), 0600);
  Result afterHello, beforeHello;
  {
    ServerProcess server(root.path() + "/tcp.db");
    server.configure("tcp", {}, root.path() + "/tcp.err");
    if (!server.start() || !flood(server, false, connections, afterHello)) return 1;
    server.stop(SIGTERM);
  }
  {
    ServerProcess server(root.path() + "/tls.db");
    server.configure("tls", {"--tls-cert", pki.cert("server"), "--tls-key", pki.key("server"), "--token-file", token},
                     root.path() + "/tls.err");
    if (!server.start() || !flood(server, true, connections, beforeHello)) return 1;
    server.stop(SIGTERM);
  }
  report("after HELLO, plain TCP, default limits", connections, afterHello);
  report("before HELLO, TLS with a token", connections, beforeHello);
  return 0;
}
