// The connection of one settings object: queue, I/O thread, reconnection.
#include "link.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace trelmon::evsink {
namespace {
using Clock = std::chrono::steady_clock;
constexpr size_t kWriteChunk = 256 * 1024;
constexpr int kMinDrainMs = 2000;
// After a write, the I/O thread waits this long for more events before it asks to be
// woken: while events keep coming, track() then needs no system call to hand them
// over and they leave in larger writes.
constexpr int kLingerMs = 1;
// An acknowledged frame's room is kept for the next frame up to this size; the room
// of a rare large frame goes back to the heap.
constexpr size_t kSpareFrameBytes = 4096;
// Most event frames fit; larger ones grow as needed.
constexpr size_t kTypicalFrameBytes = 512;

void makeSessionId(tt::SessionId& id) {
  size_t got = 0;
  while (got < id.size()) {
    ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      // Without the random source, time and address still keep sessions apart.
      uint64_t t = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
      uint64_t p = static_cast<uint64_t>(::getpid()) ^ reinterpret_cast<uintptr_t>(&id);
      std::memcpy(id.data(), &t, 8);
      std::memcpy(id.data() + 8, &p, 8);
      return;
    }
  }
}
}  // namespace

Link::Link(const LinkSettings& settings) : settings_(settings) { makeSessionId(session_); }

Link::~Link() {
  close();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

int32_t Link::open() {
  int fd = -1;
  for (int attempt = 0; attempt <= settings_.connectRetries && fd < 0; ++attempt) {
    if (attempt > 0) ::usleep(static_cast<useconds_t>(settings_.retryIntervalMs) * 1000);
    fd = connectOnce(settings_.endpoint, settings_.connectTimeoutMs);
  }
  if (fd < 0) return kConnectFailed;
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    ::close(fd);
    return kInternal;
  }
  fd_ = fd;
  io_ = std::thread([this] { ioLoop(); });
  return kOk;
}

int32_t Link::track(const EventRecord& record) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_ || !io_.joinable()) return kNotInitialized;
  if (pending_.size() >= settings_.capacity) {
    room_.wait_for(lock, std::chrono::milliseconds(settings_.connectTimeoutMs),
                   [this] { return pending_.size() < settings_.capacity || stopping_; });
    if (pending_.size() >= settings_.capacity || stopping_) return kQueueFull;
  }
  // Encoded under the lock, into the room of an acknowledged frame: one lock for the
  // event, and no allocation once the link has run a while. The I/O thread waits
  // at most the encoding of one event.
  std::string frame;
  if (!spares_.empty()) {
    frame = std::move(spares_.back());
    spares_.pop_back();
  } else {
    frame.reserve(kTypicalFrameBytes);
  }
  if (!tt::encodeEvent(record, nextSeq_, frame)) {
    frame.clear();
    spares_.push_back(std::move(frame));
    return kEventTooLarge;
  }
  const uint64_t seq = nextSeq_++;
  pending_.push_back(Pending{seq, std::move(frame)});
  bool wakeIt = sleeping_;
  sleeping_ = false;
  lock.unlock();
  if (wakeIt) wake();
  return kOk;
}

int32_t Link::close() {
  if (!io_.joinable()) return kOk;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  wake();
  io_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.empty() ? kOk : kUndelivered;
}

void Link::wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;  // a full counter already wakes the thread
}

void Link::acknowledge(uint64_t seq) {
  size_t popped = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!pending_.empty() && pending_.front().seq <= seq) {
      if (spares_.size() < settings_.capacity &&
          pending_.front().frame.capacity() <= kSpareFrameBytes) {
        spares_.push_back(std::move(pending_.front().frame));
        spares_.back().clear();
      }
      pending_.pop_front();
      ++popped;
    }
    written_ -= popped < written_ ? popped : written_;
  }
  if (popped > 0) room_.notify_all();
}

// Connects again, pacing attempts by the retry interval, until it succeeds or the
// link is closing and its drain time is over.
bool Link::reconnect() {
  for (;;) {
    int fd = connectOnce(settings_.endpoint, settings_.connectTimeoutMs);
    if (fd >= 0) {
      fd_ = fd;
      return true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return false;
    }
    pollfd p{wakeFd_, POLLIN, 0};
    ::poll(&p, 1, settings_.retryIntervalMs);
    uint64_t drained;
    ssize_t n = ::read(wakeFd_, &drained, sizeof drained);
    (void)n;
  }
}

void Link::ioLoop() {
  std::string out;
  size_t outOff = 0;
  std::string in;
  bool fresh = true;  // fd_ is a new connection: say HELLO and resend everything
  Clock::time_point drainUntil{};
  bool draining = false;
  bool sent = false;  // the last round wrote to the socket
  const int drainMs = settings_.connectTimeoutMs > kMinDrainMs ? settings_.connectTimeoutMs : kMinDrainMs;
  try {
    for (;;) {
      if (fd_ < 0) {
        if (!reconnect()) return;
        fresh = true;
      }
      if (fresh) {
        out.clear();
        outOff = 0;
        in.clear();
        tt::encodeHello(session_, out);
        std::lock_guard<std::mutex> lock(mutex_);
        written_ = 0;
        fresh = false;
      }
      bool wantWrite, linger;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ && !draining) {
          draining = true;
          drainUntil = Clock::now() + std::chrono::milliseconds(drainMs);
        }
        if (draining && (pending_.empty() || Clock::now() >= drainUntil)) return;
        if (outOff == out.size()) {
          out.clear();
          outOff = 0;
          while (written_ < pending_.size() && out.size() < kWriteChunk) out += pending_[written_++].frame;
        }
        wantWrite = outOff < out.size();
        linger = !wantWrite && sent && !draining;
        sleeping_ = !wantWrite && !linger;
      }
      sent = false;
      pollfd p[2] = {{fd_, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {wakeFd_, POLLIN, 0}};
      int n = ::poll(p, 2, linger ? kLingerMs : 200);
      if (n < 0 && errno != EINTR) return;
      if (p[1].revents & POLLIN) {
        uint64_t drained;
        ssize_t r = ::read(wakeFd_, &drained, sizeof drained);
        (void)r;
      }
      bool broken = false;
      if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) {
        char buf[4096];
        ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
          in.append(buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          broken = true;
        }
        while (!broken && in.size() >= 4) {
          uint32_t len = tt::frameBodyLength(reinterpret_cast<const unsigned char*>(in.data()));
          if (len < 2 || len > tt::kMaxFrameBody) { broken = true; break; }
          if (in.size() < 4 + static_cast<size_t>(len)) break;
          tt::Frame f;
          std::string error;
          if (!tt::decodeFrame(reinterpret_cast<const unsigned char*>(in.data()) + 4, len, f, error) ||
              f.kind != tt::kFrameAck) {
            broken = true;
            break;
          }
          acknowledge(f.seq);
          in.erase(0, 4 + len);
        }
      }
      if (!broken && wantWrite && (p[0].revents & POLLOUT)) {
        ssize_t w = ::send(fd_, out.data() + outOff, out.size() - outOff, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
          outOff += static_cast<size_t>(w);
          sent = true;
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          broken = true;
        }
      }
      if (broken) {
        ::close(fd_);
        fd_ = -1;
      }
    }
  } catch (...) {
    // Memory ran out: the link stops; track answers queue full once it fills.
  }
}

}  // namespace trelmon::evsink
