// Reading acknowledgements, writing frames, pausing between attempts.
#include "session_io.h"

#include <poll.h>
#include <unistd.h>

#include "channel.h"
#include "ttwire.h"

namespace trelmon::evsink {
namespace {

// Hands the seq of every whole ACK at the front of in to onAck and drops it from in.
// False when in holds anything but ACKs.
bool consumeAcks(std::string& in, const std::function<void(uint64_t)>& onAck) {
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

}  // namespace

bool receiveAcks(Channel& channel, std::string& in, const std::function<void(uint64_t)>& onAck) {
  // All of it: TLS may hold decrypted bytes that poll does not announce again.
  char buf[4096];
  for (;;) {
    const ssize_t r = channel.receive(buf, sizeof buf);
    if (r < 0) return false;
    if (r == 0) break;
    in.append(buf, static_cast<size_t>(r));
    if (!consumeAcks(in, onAck)) return false;
  }
  return true;
}

bool sendSome(Channel& channel, const std::string& out, size_t& offset) {
  const ssize_t w = channel.send(out.data() + offset, out.size() - offset);
  if (w < 0) return false;
  offset += static_cast<size_t>(w);
  return true;
}

void pauseOrWake(int wakeFd, int ms) {
  pollfd p{wakeFd, POLLIN, 0};
  ::poll(&p, 1, ms);
  uint64_t drained;
  ssize_t n = ::read(wakeFd, &drained, sizeof drained);
  (void)n;  // nothing to clear is fine
}

}  // namespace trelmon::evsink
