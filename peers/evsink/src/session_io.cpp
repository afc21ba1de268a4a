// Reading acknowledgements, writing frames, pausing between attempts.
#include "session_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ttwire.h"

namespace trelmon::evsink {

// Appends at most one non-blocking read to in and then decodes every whole frame in it; a partial
// frame stays in in, so the caller must keep the same string across calls.
bool receiveAcks(int fd, std::string& in, const std::function<void(uint64_t)>& onAck) {
  char buf[4096];
  ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (r > 0) {
    in.append(buf, static_cast<size_t>(r));
  } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    return false;
  }
  // Each frame is a 4-byte length prefix and then the body. A length under 2 or over kMaxFrameBody
  // ends the session at once instead of waiting for more bytes.
  while (in.size() >= 4) {
    uint32_t len = tt::frameBodyLength(reinterpret_cast<const unsigned char*>(in.data()));
    if (len < 2 || len > tt::kMaxFrameBody) return false;
    if (in.size() < 4 + static_cast<size_t>(len)) break;
    tt::Frame f;
    std::string error;
    if (!tt::decodeFrame(reinterpret_cast<const unsigned char*>(in.data()) + 4, len, f, error) ||
        f.kind != tt::kFrameAck) {
      return false;
    }
    onAck(f.seq);
    in.erase(0, 4 + len);
  }
  return true;
}

// offset only grows by what send took, so the caller calls again from out.data() + offset until it
// reaches out.size(); MSG_NOSIGNAL makes a closed peer an error return rather than SIGPIPE.
bool sendSome(int fd, const std::string& out, size_t& offset) {
  ssize_t w = ::send(fd, out.data() + offset, out.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w > 0) {
    offset += static_cast<size_t>(w);
    return true;
  }
  return w == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

void pauseOrWake(int wakeFd, int ms) {
  pollfd p{wakeFd, POLLIN, 0};
  ::poll(&p, 1, ms);
  // Reading after the poll clears the signal that ended the wait, so the next call waits again.
  uint64_t drained;
  ssize_t n = ::read(wakeFd, &drained, sizeof drained);
  (void)n;  // nothing to clear is fine
}

}  // namespace trelmon::evsink
