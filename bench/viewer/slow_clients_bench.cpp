// A normal request to the viewer while many slow clients hold connections open: half
// send nothing, half send a request one byte at a time and never finish it. Each timed
// request is a new client (connect, GET the first list page, read the answer); its
// times are compared with the same requests made before the slow clients came.
// The slow clients are given a request deadline longer than the run, so that they are
// all still open while the requests are timed (the bench checks and says so).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "temp_root.h"
#include "ttstore/store.h"
#include "viewer/viewer.h"

using namespace trelmon::tt;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 101;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("slow_clients_bench: connect");
    std::exit(1);
  }
  return fd;
}

// One new client's request for the first list page: milliseconds to the whole answer.
double timedRequest(int port) {
  static const std::string request =
      "GET /api/transactions?limit=50 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto start = Clock::now();
  int fd = connectTo(port);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    std::perror("slow_clients_bench: send");
    std::exit(1);
  }
  std::string answer;
  char buffer[16384];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::close(fd);
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || answer.find("\"transactions\":[{") == std::string::npos) {
    std::fprintf(stderr, "slow_clients_bench: unexpected answer: %s\n", answer.substr(0, 200).c_str());
    std::exit(1);
  }
  return ms;
}

struct Figures {
  double median, p99, max;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

// Timed requests; between them every partial request gets one more byte.
Figures measure(int port, const std::vector<int>& trickling) {
  std::vector<double> ms;
  for (int r = 0; r < kRounds; ++r) {
    for (int fd : trickling) (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ms.push_back(timedRequest(port));
  }
  return figures(ms);
}

// Connections the server has not closed: nothing to read and no end of stream.
size_t stillOpen(const std::vector<int>& fds) {
  size_t open = 0;
  for (int fd : fds) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    open += n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return open;
}

void fill(const std::string& path) {
  std::unique_ptr<Store> store = openSqliteStore(path);
  std::vector<IncomingEvent> batch;
  for (int i = 0; i < 20000; ++i) {
    IncomingEvent in;
    in.session.fill(3);
    in.seq = static_cast<uint64_t>(i) + 1;
    in.event.type = i % 4 == 3 ? 4 : 0;
    in.event.seconds = 1700000000u + static_cast<uint32_t>(i / 4);
    char flow[40];
    std::snprintf(flow, sizeof flow, "%08x-0000-4000-8000-000000000000", i / 4);
    in.event.verticalLinkId = std::string("FlowID=") + flow;
    in.event.verticalContext = {{"TransactionName", "Flow" + std::to_string(i % 5)}, {"ServerName", "host1"}};
    batch.push_back(std::move(in));
  }
  store->insertBatch(batch);
}

}  // namespace

int main() {
  trelmon::testing::TempRoot root;
  std::string path = root.path() + "/events.db";
  fill(path);

  ViewerOptions options;
  options.port = 0;
  options.requestTimeout = std::chrono::seconds(600);
  Viewer viewer(openSqliteStore(path));
  std::string error;
  if (!viewer.start(options, error)) {
    std::fprintf(stderr, "slow_clients_bench: %s\n", error.c_str());
    return 1;
  }
  int port = std::atoi(viewer.url().c_str() + viewer.url().rfind(':') + 1);

  timedRequest(port);  // warm the store's cache
  Figures alone = measure(port, {});
  std::printf("slow_clients_bench: first list page, %d new clients each, milliseconds\n", kRounds);
  std::printf("  no slow clients:        median %.3f  p99 %.3f  max %.3f\n", alone.median, alone.p99, alone.max);

  std::vector<int> idle, trickling;
  for (int total : {1000, 2000}) {
    while (idle.size() + trickling.size() < static_cast<size_t>(total)) {
      int fd = connectTo(port);
      if (idle.size() <= trickling.size()) {
        idle.push_back(fd);
      } else {
        static const std::string partial = "GET /api/transactions HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        (void)::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
        trickling.push_back(fd);
      }
    }
    Figures loaded = measure(port, trickling);
    std::vector<int> all(idle);
    all.insert(all.end(), trickling.begin(), trickling.end());
    std::printf("  %4d slow clients (%zu still open, cap %zu): median %.3f  p99 %.3f  max %.3f  "
                "ratio of medians %.2f  [max %s 100 ms]\n",
                total, stillOpen(all), options.maxConnections, loaded.median, loaded.p99, loaded.max,
                loaded.median / alone.median, loaded.max < 100 ? "under" : "OVER");
  }
  for (int fd : idle) ::close(fd);
  for (int fd : trickling) ::close(fd);
  viewer.stop();
  return 0;
}
