// A loopback proxy in front of a ttserver that can hold back what passes: the
// server's acknowledgements (the server stores, the library never hears of it), or the
// client's bytes past a limit (the server has part of a stream). One connection at a
// time, each joined to a new connection to the server.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "test_io.h"

namespace trelmon::testing {

class HoldingProxy {
 public:
  explicit HoldingProxy(int serverPort) : serverPort_(serverPort) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 8) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~HoldingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
  }
  HoldingProxy(const HoldingProxy&) = delete;
  HoldingProxy& operator=(const HoldingProxy&) = delete;

  int port() const { return port_; }
  std::string address() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  // The server's answers are dropped instead of passed on.
  void holdAcks(bool hold) { holdAcks_ = hold; }
  // The client's bytes pass until this many (over all connections) have passed.
  void limitClientBytes(uint64_t limit) { limit_ = limit; }
  uint64_t clientBytes() const { return forwarded_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  // The server may be restarting: it is given a generous while to listen again.
  int connectServer() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(serverPort_);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void run() {
    while (!stop_) {
      pollfd l{listenFd_, POLLIN, 0};
      if (::poll(&l, 1, 50) <= 0) continue;
      int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = connectServer();
      if (server >= 0) relay(client, server);
      ::close(client);
      if (server >= 0) ::close(server);
    }
  }
  // Until either side closes.
  void relay(int client, int server) {
    char buf[16384];
    while (!stop_) {
      const bool clientMayPass = forwarded_ < limit_;
      pollfd p[2] = {{client, static_cast<short>(clientMayPass ? POLLIN : 0), 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const uint64_t room = limit_ - forwarded_;
        ssize_t n = ::recv(client, buf, room < sizeof buf ? static_cast<size_t>(room) : sizeof buf, 0);
        if (n <= 0 || !send_all(server, buf, static_cast<size_t>(n))) return;
        forwarded_ += static_cast<uint64_t>(n);
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!holdAcks_ && !send_all(client, buf, static_cast<size_t>(n))) return;
      }
    }
  }

  const int serverPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> holdAcks_{false};
  std::atomic<uint64_t> limit_{UINT64_MAX};
  std::atomic<uint64_t> forwarded_{0};
};

}  // namespace trelmon::testing
