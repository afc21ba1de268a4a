// One connection to the tracking server, over TCP or TLS: what the live session and
// the spool sender read from and write to without waiting.
#pragma once
#include <sys/types.h>

#include <memory>

#include "link.h"

struct ssl_st;

namespace trelmon::evsink {

class Channel {
 public:
  // Connects, and with TLS shakes hands and checks the server's certificate, within
  // the connect timeout of the settings. Null when that did not succeed.
  static std::unique_ptr<Channel> open(const LinkSettings& settings);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int fd() const { return fd_; }
  // Reads up to n bytes: how many (> 0), 0 when nothing is there now, -1 when the
  // connection ended or broke.
  ssize_t receive(char* buffer, size_t n);
  // Writes up to n bytes: how many (0 when it takes nothing now), -1 when it broke. A
  // write that took nothing is repeated with the same bytes.
  ssize_t send(const char* data, size_t n);

 private:
  Channel(int fd, ssl_st* ssl) : fd_(fd), ssl_(ssl) {}
  int fd_;
  ssl_st* ssl_;  // null on plain TCP
};

}  // namespace trelmon::evsink
