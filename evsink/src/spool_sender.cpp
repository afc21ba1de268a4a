// Sending the spool of earlier runs before the live session's events.
#include "spool_sender.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>

#include "channel.h"
#include "platform/files.h"
#include "counts.h"
#include "session_io.h"
#include "spool_dir.h"
#include "spool_file.h"

namespace trelmon::evsink {
namespace {
using Clock = std::chrono::steady_clock;
// Frames read ahead of the server's acknowledgements: the memory a resend takes.
constexpr size_t kWindowBytes = 1024 * 1024;
constexpr size_t kWriteChunk = 256 * 1024;
// A server that answers but keeps closing the connection before it confirms anything
// new (it may refuse what the file holds) is given this many connections per run.
constexpr int kFruitlessConnections = 3;
// How long a connection may go without an acknowledgement it is owed.
constexpr int kMinAckWaitMs = 5000;
constexpr int64_t kPollMs = 200;

// The seq field of an EVENT frame (after length, version and kind).
void setWireSeq(std::string& frame, uint64_t seq) {
  for (size_t i = 0; i < 8; ++i) frame[tt::kFrameHeader + i] = static_cast<char>((seq >> (8 * i)) & 0xFF);
}
}  // namespace

// What the server confirmed of one file, kept across its connections. Seqs here are
// the file's; a continuation sends them as seq - base under its own session.
//
// The server stores a session's events only in unbroken seq order. Where the file
// lacks events (damaged records, or a store that lost what an earlier run had stored)
// the session cannot go on, so the events after such a gap go as a session of their
// own: derived from the file's session and the gap's place, so that a later run sends
// them under the same one and the server skips what it already holds.
struct SpoolSender::Progress {
  tt::SessionId session{};  // of the file, or of the current continuation
  uint64_t base = 0;        // file seq = wire seq + base
  std::deque<SpoolRecord> inflight;  // read, not yet confirmed, in seq order, frames with wire seqs
  size_t inflightBytes = 0;
  uint64_t confirmed = 0;  // every event of the file up to this seq is stored
  uint64_t queued = 0;     // the highest seq queued in this session (or confirmed)
  bool haveNext = false;   // next is read and not yet queued
  SpoolRecord next;
  bool ended = false;      // the reader reached the end of the file
  bool advanced = false;   // the current connection confirmed something new

  void confirmWire(uint64_t wireSeq) {
    const uint64_t seq = wireSeq + base;
    if (seq <= confirmed) return;
    confirmed = seq;
    if (queued < seq) queued = seq;
    advanced = true;
    uint64_t popped = 0;
    while (!inflight.empty() && inflight.front().seq <= seq) {
      inflightBytes -= inflight.front().frame.size();
      inflight.pop_front();
      ++popped;
    }
    add(counters().resent, popped);
  }
  // The continuation session of the events from first on, after a gap.
  void openContinuation(const tt::SessionId& fileSession, uint64_t first) {
    session = fileSession;
    uint64_t mix = first + 0x9E3779B97F4A7C15ull;  // splitmix64 of the gap's place
    mix = (mix ^ (mix >> 30)) * 0xBF58476D1CE4E5B9ull;
    mix = (mix ^ (mix >> 27)) * 0x94D049BB133111EBull;
    mix ^= mix >> 31;
    for (int i = 0; i < 8; ++i) session[8 + i] ^= static_cast<uint8_t>(mix >> (8 * i));
    base = first - 1;
    confirmed = queued = base;
  }
};

SpoolSender::SpoolSender(const LinkSettings& settings, int wakeFd, std::function<bool()> closing,
                         std::function<bool()> overdue)
    : settings_(settings), wakeFd_(wakeFd), closing_(std::move(closing)), overdue_(std::move(overdue)) {}

void SpoolSender::sendAll(const std::vector<std::string>& files) {
  for (const std::string& path : files) {
    if (overdue_()) break;
    int fd = takeSpoolFile(path);
    if (fd < 0) continue;  // written or sent by another library right now
    SpoolReader reader(fd);
    if (!reader.headerValid()) {
      discardUnreadable(path, reader);
      continue;
    }
    if (sendFile(path, reader) == Result::kGaveUp) {
      std::fprintf(stderr,
                   "libevsink: spool file %s: the server closed %d connections without storing any of it; "
                   "it stays for a later run\n",
                   path.c_str(), kFruitlessConnections);
    }
  }
}

// A file without a valid header names no session, so its events cannot be sent.
void SpoolSender::discardUnreadable(const std::string& path, SpoolReader& reader) {
  SpoolRecord record;
  while (reader.next(record)) {
  }
  const uint64_t lost = reader.damaged();
  damaged_ += lost;
  add(counters().dropped, lost);
  platform::delete_file(path);
  std::fprintf(stderr, "libevsink: spool file %s has a damaged header: removed, %llu events in it lost\n",
               path.c_str(), static_cast<unsigned long long>(lost));
}

// Every event of the file is confirmed: the file goes, and what was damaged is said.
void SpoolSender::finish(const std::string& path, SpoolReader& reader) {
  platform::delete_file(path);
  const uint64_t lost = reader.damaged();
  if (lost == 0) return;
  damaged_ += lost;
  add(counters().dropped, lost);
  std::fprintf(stderr, "libevsink: spool file %s: %llu damaged or torn records skipped; those events are lost\n",
               path.c_str(), static_cast<unsigned long long>(lost));
}

SpoolSender::Result SpoolSender::sendFile(const std::string& path, SpoolReader& reader) {
  Progress progress;
  progress.session = reader.session();
  int fruitless = 0;
  for (;;) {
    if (overdue_()) return Result::kStopped;
    std::unique_ptr<Channel> channel = Channel::open(settings_);
    if (!channel) {  // the server is away: wait for it as the live session would
      if (closing_()) return Result::kStopped;
      pauseOrWake(wakeFd_, settings_.retryIntervalMs);
      continue;
    }
    progress.advanced = false;
    Result result = exchange(*channel, reader, progress);
    channel.reset();
    if (result == Result::kSent) finish(path, reader);
    if (result == Result::kNextContinuation) {
      progress.openContinuation(reader.session(), progress.next.seq);
      fruitless = 0;
      continue;
    }
    if (result != Result::kBroken) return result;
    fruitless = progress.advanced ? 0 : fruitless + 1;
    if (fruitless >= kFruitlessConnections) return Result::kGaveUp;
    pauseOrWake(wakeFd_, settings_.retryIntervalMs);
  }
}

// Moves records from the file into the session's window. A record that does not
// follow the session's last one waits as next: it opens a continuation once this one is
// confirmed.
void SpoolSender::readAhead(SpoolReader& reader, Progress& progress) {
  while (progress.inflightBytes < kWindowBytes) {
    if (!progress.haveNext) {
      if (progress.ended || !reader.next(progress.next)) {
        progress.ended = true;
        return;
      }
      progress.haveNext = true;
    }
    SpoolRecord& record = progress.next;
    if (record.seq <= progress.confirmed) {
      add(counters().resent, 1);  // the server stored it before
    } else if (record.seq != progress.queued + 1) {
      return;
    } else {
      setWireSeq(record.frame, record.seq - progress.base);
      progress.queued = record.seq;
      progress.inflightBytes += record.frame.size();
      progress.inflight.push_back(std::move(record));
    }
    progress.haveNext = false;
  }
}

// One connection: HELLO, the server's mark, then the session's events above it.
SpoolSender::Result SpoolSender::exchange(Channel& channel, SpoolReader& reader, Progress& progress) {
  const auto ackWait = std::chrono::milliseconds(
      settings_.connectTimeoutMs > kMinAckWaitMs ? settings_.connectTimeoutMs : kMinAckWaitMs);
  std::string out;
  size_t outOff = 0;
  tt::encodeHello(progress.session, out, settings_.token);
  size_t written = 0;  // leading entries of progress.inflight handed to out
  std::string in;
  bool marked = false;  // the server answered HELLO with what it holds
  Clock::time_point ackDue = Clock::now() + ackWait;
  auto onAck = [&](uint64_t seq) {
    const size_t before = progress.inflight.size();
    marked = true;
    progress.confirmWire(seq);
    written -= std::min(written, before - progress.inflight.size());
    ackDue = Clock::now() + ackWait;
  };
  for (;;) {
    if (overdue_()) return Result::kStopped;
    if (marked) {
      readAhead(reader, progress);
      if (progress.inflight.empty()) {
        if (progress.haveNext) return Result::kNextContinuation;
        if (progress.ended) return Result::kSent;
      }
      if (outOff == out.size()) {
        out.clear();
        outOff = 0;
        while (written < progress.inflight.size() && out.size() < kWriteChunk) out += progress.inflight[written++].frame;
      }
    }
    const bool wantWrite = outOff < out.size();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ackDue - Clock::now()).count();
    if (left <= 0) return Result::kBroken;  // owed an answer for too long
    pollfd p[2] = {{channel.fd(), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {wakeFd_, POLLIN, 0}};
    // Bounded so that the end of the time to close is seen soon after it comes.
    if (::poll(p, 2, static_cast<int>(std::min<int64_t>(left, kPollMs))) < 0 && errno != EINTR) return Result::kBroken;
    if (p[1].revents & POLLIN) pauseOrWake(wakeFd_, 0);
    if ((p[0].revents & (POLLIN | POLLERR | POLLHUP)) && !receiveAcks(channel, in, onAck)) return Result::kBroken;
    if (wantWrite && (p[0].revents & POLLOUT) && !sendSome(channel, out, outOff)) return Result::kBroken;
  }
}

}  // namespace trelmon::evsink
