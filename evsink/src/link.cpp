// The connection of one settings object: queue, I/O thread, reconnection.
#include "link.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "channel.h"
#include "counts.h"
#include "session_io.h"
#include "spool_dir.h"
#include "spool_file.h"
#include "spool_sender.h"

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
  std::unique_ptr<Channel> channel;
  for (int attempt = 0; attempt <= settings_.connectRetries && !channel; ++attempt) {
    if (attempt > 0) ::usleep(static_cast<useconds_t>(settings_.retryIntervalMs) * 1000);
    channel = Channel::open(settings_);
  }
  if (!channel) return kConnectFailed;
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return kInternal;
  channel_ = std::move(channel);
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
  add(counters().tracked, 1);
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
    // The spool of earlier runs and the queue share one bounded while to finish.
    const int drainMs = settings_.connectTimeoutMs > kMinDrainMs ? settings_.connectTimeoutMs : kMinDrainMs;
    drainUntil_ = Clock::now() + std::chrono::milliseconds(drainMs);
  }
  room_.notify_all();
  wake();
  io_.join();
  channel_.reset();
  std::deque<Pending> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(pending_);
  }
  const uint64_t damaged = spoolDamaged_.exchange(0);
  if (left.empty() && damaged == 0) return kOk;
  uint64_t kept = 0, lost = 0;
  std::string error;
  if (!left.empty()) keepInSpool(left, kept, lost, error);
  // The library has no log of its own: a loss, or events left for a later run, is
  // one line on stderr per close.
  std::string line = "libevsink: shutdown: ";
  if (!left.empty()) {
    line += std::to_string(left.size()) + " events not acknowledged by " + settings_.endpoint.host + ":" +
            settings_.endpoint.port + ": " + std::to_string(kept) + " kept in spool " + settings_.spoolDir + ", " +
            std::to_string(lost) + " dropped" + (error.empty() ? "" : " (" + error + ")");
  }
  if (damaged > 0) {
    line += std::string(left.empty() ? "" : "; ") + std::to_string(damaged) + " events lost to damaged spool records";
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  return lost > 0 || damaged > 0 ? kUndelivered : kSpooled;
}

void Link::keepInSpool(std::deque<Pending>& left, uint64_t& kept, uint64_t& lost, std::string& error) {
  std::deque<std::string> frames;
  uint64_t bytes = 0;
  if (!makeSpoolDir(settings_.spoolDir, error)) {
    lost = left.size();
    add(counters().dropped, lost);
    return;
  }
  const uint64_t used = spoolBytes(settings_.spoolDir);
  const uint64_t room = settings_.spoolLimit > used ? settings_.spoolLimit - used : 0;
  if (room > kSpoolHeaderSize) {
    bytes = kSpoolHeaderSize;
    for (Pending& p : left) {
      if (bytes + spoolRecordSize(p.frame) > room) break;
      bytes += spoolRecordSize(p.frame);
      frames.push_back(std::move(p.frame));
    }
  }
  if (frames.size() < left.size()) {
    error = "the spool is full (spoollimit " + std::to_string(settings_.spoolLimit) + " bytes)";
  }
  std::string writeError;
  if (!frames.empty() && !writeSpoolFile(settings_.spoolDir, session_, left.front().seq, frames, writeError)) {
    error = writeError;
    frames.clear();
  }
  kept = frames.size();
  lost = left.size() - kept;
  add(counters().spooled, kept);
  add(counters().dropped, lost);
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
  if (popped > 0) {
    add(counters().acknowledged, popped);
    room_.notify_all();
  }
}

// Connects again, pacing attempts by the retry interval, until it succeeds or the
// link is closing and its drain time is over.
bool Link::reconnect() {
  for (;;) {
    channel_ = Channel::open(settings_);
    if (channel_) return true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return false;
    }
    pauseOrWake(wakeFd_, settings_.retryIntervalMs);
  }
}

void Link::ioLoop() {
  try {
    // The spool of earlier runs goes first, each session on a connection of its own;
    // the live session then starts on a fresh connection.
    std::vector<std::string> files = spoolFiles(settings_.spoolDir);
    if (!files.empty()) {
      channel_.reset();
      SpoolSender spool(settings_, wakeFd_, [this] { return isClosing(); }, [this] { return isOverdue(); });
      spool.sendAll(files);
      spoolDamaged_.store(spool.damaged());
    }
    deliverLive();
  } catch (...) {
    // Memory ran out: the link stops; track answers queue full once it fills, and
    // close keeps what is queued in the spool.
  }
}

bool Link::isClosing() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

bool Link::isOverdue() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_ && Clock::now() >= drainUntil_;
}

void Link::deliverLive() {
  std::string out;
  size_t outOff = 0;
  std::string in;
  bool fresh = true;  // channel_ is a new connection: say HELLO and resend everything
  bool draining = false;
  bool sent = false;  // the last round wrote to the socket
  bool answered = false;  // the server answered HELLO on this connection
  Clock::time_point lastSent{};  // when this connection last took bytes
  const auto onAck = [this, &answered](uint64_t seq) {
    answered = true;
    acknowledge(seq);
  };
  for (;;) {
    if (!channel_) {
      if (!reconnect()) return;
      fresh = true;
    }
    if (fresh) {
      out.clear();
      outOff = 0;
      in.clear();
      tt::encodeHello(session_, out, settings_.token);
      answered = false;
      lastSent = Clock::now();
      std::lock_guard<std::mutex> lock(mutex_);
      written_ = 0;
      fresh = false;
    }
    bool wantWrite, linger;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      draining = stopping_;
      if (draining && (pending_.empty() || Clock::now() >= drainUntil_)) return;
      if (outOff == out.size()) {
        out.clear();
        outOff = 0;
        while (written_ < pending_.size() && out.size() < kWriteChunk) out += pending_[written_++].frame;
        // A connection with nothing to say repeats HELLO (answered with an ACK of the
        // session's mark), so that the server does not close it as idle.
        if (out.empty() && !draining && settings_.keepAliveMs > 0 &&
            Clock::now() - lastSent >= std::chrono::milliseconds(settings_.keepAliveMs)) {
          tt::encodeHello(session_, out, settings_.token);
        }
      }
      wantWrite = outOff < out.size();
      linger = !wantWrite && sent && !draining;
      sleeping_ = !wantWrite && !linger;
    }
    sent = false;
    pollfd p[2] = {{channel_->fd(), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(p, 2, linger ? kLingerMs : 200);
    if (n < 0 && errno != EINTR) return;
    if (p[1].revents & POLLIN) pauseOrWake(wakeFd_, 0);
    bool broken = (p[0].revents & (POLLIN | POLLERR | POLLHUP)) && !receiveAcks(*channel_, in, onAck);
    if (!broken && wantWrite && (p[0].revents & POLLOUT)) {
      const size_t before = outOff;
      broken = !sendSome(*channel_, out, outOff);
      sent = outOff > before;
      if (sent) lastSent = Clock::now();
    }
    if (broken) {
      channel_.reset();
      // A server that closes before it answers HELLO refuses this client (its TLS or
      // token, or its limits): asking again at once would only hammer it.
      if (!answered) pauseOrWake(wakeFd_, settings_.retryIntervalMs);
    }
  }
}

}  // namespace trelmon::evsink
