// One exchange for events kept under the caller's identity: HELLO, the server's mark,
// the events above it, their acknowledgements.
#include "resender.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "channel.h"
#include "session_io.h"

namespace trelmon::evsink {
namespace {
using Clock = std::chrono::steady_clock;
// How long the connection may go without an acknowledgement it is owed.
constexpr int kMinAckWaitMs = 5000;
}  // namespace

int32_t resendUnder(const LinkSettings& settings, const tt::SessionId& session, uint64_t firstSeq,
                    const EventRecord* records, uint32_t count, uint64_t* stored) {
  *stored = 0;
  std::unique_ptr<Channel> channel = Channel::open(settings);
  if (!channel) return kConnectFailed;
  const auto ackWait =
      std::chrono::milliseconds(std::max(settings.connectTimeoutMs, kMinAckWaitMs));
  const uint64_t last = firstSeq + count - 1;
  std::string out;
  size_t outOff = 0;
  tt::encodeHello(session, out, settings.token);
  std::string in;
  bool marked = false;   // the server answered HELLO with what it holds
  bool tooLarge = false;
  uint64_t held = 0;
  Clock::time_point ackDue = Clock::now() + ackWait;
  auto onAck = [&](uint64_t seq) {
    held = std::max(held, seq);
    ackDue = Clock::now() + ackWait;
    if (marked) return;
    marked = true;
    if (held + 1 < firstSeq || held >= last) return;
    // Only what the server does not hold goes out.
    for (uint64_t next = held + 1; next <= last; ++next) {
      if (!tt::encodeEvent(records[next - firstSeq], next, out)) {
        tooLarge = true;
        return;
      }
    }
  };
  for (;;) {
    if (marked) {
      *stored = held;
      if (held >= last) return kOk;
      if (held + 1 < firstSeq) return kResendGap;
      if (tooLarge) return kEventTooLarge;
    }
    const bool wantWrite = outOff < out.size();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ackDue - Clock::now()).count();
    if (left <= 0) return kConnectFailed;  // owed an answer for too long
    pollfd p{channel->fd(), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return kConnectFailed;
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) && !receiveAcks(*channel, in, onAck)) {
      *stored = held;
      return held >= last ? kOk : kConnectFailed;
    }
    if (wantWrite && (p.revents & POLLOUT) && !sendSome(*channel, out, outOff)) return kConnectFailed;
  }
}

}  // namespace trelmon::evsink
