// The server address of the settings and one bounded connection attempt.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "link.h"

namespace trelmon::evsink {

// Accepts only "tcp:host:port" and reads at most 1024 characters of text. It splits at the last
// colon and strips one pair of brackets, so "tcp:[::1]:9000" gives host "::1" and port "9000". The
// five-digit limit keeps stoul from throwing, and port 0 or anything above 65535 is refused. On
// failure, out is left unchanged.
bool parseAddress(const char* text, Endpoint& out) {
  if (text == nullptr) return false;
  std::string s(text, ::strnlen(text, 1024));
  if (s.compare(0, 4, "tcp:") != 0) return false;
  s.erase(0, 4);
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return false;
  std::string host = s.substr(0, colon);
  std::string port = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  if (std::stoul(port) == 0 || std::stoul(port) > 65535) return false;
  out.host = host;
  out.port = port;
  return true;
}

namespace {
// Clamps to zero once the deadline has passed, because a negative timeout would make poll wait
// forever.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
}  // namespace

// Tries each resolved address in turn, all under one shared deadline, and stops at the first that
// connects. It returns that non-blocking descriptor with TCP_NODELAY set, for the caller to close,
// or -1.
int connectOnce(const Endpoint& endpoint, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found) != 0) return -1;
  int result = -1;
  for (addrinfo* a = found; a != nullptr && result < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // A non-blocking connect reports EINPROGRESS. Writability and then SO_ERROR decide the
    // outcome, and a poll timeout leaves rc nonzero so the descriptor is closed.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        // After an interrupted poll, only the time left until the deadline is waited again.
        n = ::poll(&p, 1, remainingMs(deadline));
      } while (n < 0 && errno == EINTR);
      int err = 0;
      socklen_t len = sizeof err;
      if (n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
    }
    if (rc == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      result = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  return result;
}

}  // namespace trelmon::evsink
