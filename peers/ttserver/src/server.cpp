// Connections (Asio), the ingest queue and the writer thread of ttserver.
#include "server.h"

#include <asio.hpp>
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "server_metrics.h"

namespace trelmon::tt {
namespace {

// Events a connection may have queued but not yet acknowledged; a sound client keeps
// at most its queue_size (a 16-bit number) unacknowledged.
constexpr uint64_t kMaxInFlight = 1 << 17;
// A commit takes whole read groups until it holds at least this many events.
constexpr size_t kMaxBatch = 8192;
// Frame bytes waiting for the writer at most (their decoded events take about three
// times as much). A connection that finds the queue this full stops reading until the
// writer has taken the queue, so a writer that falls behind holds the clients back
// (their windows fill) instead of the server's memory growing.
constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;
// What one read asks for; a frame longer than this grows the buffer to that frame's
// size (at most kMaxFrameBody and its length field), and it shrinks back afterwards.
constexpr size_t kReadChunk = 64 * 1024;

class Connection;

// Events on their way from the connections to the writer thread. A connection hands
// over everything one read decoded at once: the events go to the end of events, and
// one group names the connection and how many of them are its.
struct Ingest {
  struct Group {
    std::shared_ptr<Connection> from;
    size_t count = 0;
  };
  struct BadFrame {
    std::string peer;
    std::string reason;
    std::optional<SessionId> session;  // of the connection that sent it, once it said hello
  };
  std::mutex mutex;  // guards everything below
  std::condition_variable ready;
  std::vector<IncomingEvent> events;
  std::vector<Group> groups;
  std::vector<BadFrame> badFrames;
  size_t queuedBytes = 0;  // frame bytes of events
  std::vector<std::shared_ptr<Connection>> paused;  // stopped reading until the writer takes the queue
  bool stopping = false;
  std::map<SessionId, uint64_t> marks;  // the store's session marks after the last commit

  bool empty() const { return events.empty() && badFrames.empty(); }
  // Moves every event of decoded (bytes: their frames' size) to the end of events
  // (decoded is left empty). False when from is to stop reading: it is parked, and
  // the writer resumes it once it has taken the queue.
  bool push(const std::shared_ptr<Connection>& from, std::vector<IncomingEvent>& decoded, size_t bytes) {
    bool readOn = true;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!decoded.empty()) {
        serverMetrics().eventsReceived.fetch_add(decoded.size(), std::memory_order_relaxed);
        groups.push_back(Group{from, decoded.size()});
        if (events.empty()) {
          events.swap(decoded);
        } else {
          events.insert(events.end(), std::make_move_iterator(decoded.begin()),
                        std::make_move_iterator(decoded.end()));
        }
        queuedBytes += bytes;
      }
      if (queuedBytes >= kMaxQueuedBytes && !stopping) {
        paused.push_back(from);
        readOn = false;
      }
    }
    decoded.clear();
    ready.notify_one();
    return readOn;
  }
  void pushBadFrame(BadFrame&& bad) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      badFrames.push_back(std::move(bad));
    }
    ready.notify_one();
  }
  uint64_t markOf(const SessionId& s) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = marks.find(s);
    return it == marks.end() ? 0 : it->second;
  }
};

void logLine(const std::string& text) {
  std::fprintf(stderr, "ttserver: %s\n", text.c_str());
  std::fflush(stderr);
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, Ingest& ingest)
      : socket_(std::move(socket)), strand_(socket_.get_executor()), ingest_(ingest) {
    asio::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string("unknown peer") : ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  ~Connection() {
    if (hello_) serverMetrics().openSessions.fetch_sub(1, std::memory_order_relaxed);
  }
  void start() {
    buffer_.resize(kReadChunk);
    read();
  }
  void close() {
    asio::post(strand_, [self = shared_from_this()] {
      asio::error_code ec;
      self->socket_.close(ec);
    });
  }
  // Reads on after the connection was parked for a full queue.
  void resume() {
    asio::post(strand_, [self = shared_from_this()] { self->read(); });
  }
  // Called by the writer after a commit: events up to seq of the session are stored,
  // committed of them came from this connection.
  void acknowledge(uint64_t seq, uint64_t committed) {
    inFlight_ -= committed;
    asio::post(strand_, [self = shared_from_this(), seq] {
      if (seq > self->ackWanted_) self->ackWanted_ = seq;
      self->writeAck();
    });
  }

 private:
  // Reads whatever has arrived (many frames, or part of one) behind the bytes kept
  // from the last read.
  void read() {
    socket_.async_read_some(asio::buffer(buffer_.data() + have_, buffer_.size() - have_),
                            asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec,
                                                                                     size_t n) {
                              if (ec) return;
                              self->have_ += n;
                              if (self->parse()) self->read();  // else closed, or parked
                            }));
  }
  // Handles every complete frame in the buffer and keeps the rest for the next read.
  // False when the connection was closed for a malformed frame, or parked until the
  // writer takes the queue.
  bool parse() {
    size_t at = 0;
    bool ok = true;
    while (have_ - at >= 4) {
      uint32_t len = frameBodyLength(buffer_.data() + at);
      if (len < 2 || len > kMaxFrameBody) {
        ok = false;
        reject("frame length " + std::to_string(len) + " out of range");
        break;
      }
      if (have_ - at - 4 < len) break;
      if (!handleFrame(buffer_.data() + at + 4, len)) {
        ok = false;
        break;
      }
      at += 4 + static_cast<size_t>(len);
    }
    // Events decoded before a malformed frame were sound; they go on to the writer.
    const bool readOn = ingest_.push(shared_from_this(), decoded_, at);
    if (!ok) return false;
    if (at > 0) {
      std::memmove(buffer_.data(), buffer_.data() + at, have_ - at);
      have_ -= at;
    }
    // Room for the rest of a long frame, or back to the usual size after one.
    size_t want = kReadChunk;
    if (have_ >= 4) want = std::max(want, 4 + static_cast<size_t>(frameBodyLength(buffer_.data())));
    if (buffer_.size() != want && have_ <= want) {
      buffer_.resize(want);
      if (want == kReadChunk) buffer_.shrink_to_fit();
    }
    return readOn;
  }
  bool handleFrame(const unsigned char* body, uint32_t len) {
    Frame frame;
    std::string error;
    if (!decodeFrame(body, len, frame, error)) {
      reject(error);
      return false;
    }
    if (frame.kind == kFrameHello) {
      session_ = frame.session;
      if (!hello_) serverMetrics().openSessions.fetch_add(1, std::memory_order_relaxed);
      hello_ = true;
      if (uint64_t mark = ingest_.markOf(session_); mark > ackWanted_) ackWanted_ = mark;
      ackSent_ = 0;  // a new connection always hears the session's mark
      forceAck_ = true;
      writeAck();
    } else if (frame.kind == kFrameEvent) {
      if (!hello_) {
        reject("event before HELLO");
        return false;
      }
      if (++inFlight_ > kMaxInFlight) {
        reject("too many unacknowledged events");
        return false;
      }
      decoded_.emplace_back();
      IncomingEvent& in = decoded_.back();
      in.session = session_;
      in.seq = frame.seq;
      in.event = std::move(frame.event);
    } else {
      reject("unexpected frame kind " + std::to_string(frame.kind));
      return false;
    }
    return true;
  }
  void reject(const std::string& why) {
    logLine("closing connection from " + peer_ + ": malformed frame: " + why);
    serverMetrics().badFrames.fetch_add(1, std::memory_order_relaxed);
    ingest_.pushBadFrame(Ingest::BadFrame{peer_, why, hello_ ? std::optional<SessionId>(session_) : std::nullopt});
    asio::error_code ec;
    socket_.close(ec);
  }
  void writeAck() {
    if (writing_ || (!forceAck_ && ackWanted_ <= ackSent_) || !socket_.is_open()) return;
    forceAck_ = false;
    writing_ = true;
    ackSent_ = ackWanted_;
    ackBuffer_.clear();
    encodeAck(ackSent_, ackBuffer_);
    asio::async_write(socket_, asio::buffer(ackBuffer_), asio::bind_executor(strand_,
        [self = shared_from_this()](const asio::error_code& ec, size_t) {
          self->writing_ = false;
          if (!ec) self->writeAck();
        }));
  }

  asio::ip::tcp::socket socket_;
  asio::strand<asio::ip::tcp::socket::executor_type> strand_;
  Ingest& ingest_;
  std::string peer_;
  std::atomic<uint64_t> inFlight_{0};
  // Only on the strand:
  std::vector<unsigned char> buffer_;  // bytes read and not yet parsed: have_ of them
  size_t have_ = 0;
  std::vector<IncomingEvent> decoded_;  // events of the current read
  SessionId session_{};
  bool hello_ = false;
  bool writing_ = false;
  bool forceAck_ = false;
  uint64_t ackWanted_ = 0;
  uint64_t ackSent_ = 0;
  std::string ackBuffer_;
};

// Commits batches until stopped, then commits what is left.
void writerLoop(Ingest& ingest, Store& store, std::atomic<bool>& failed) {
  std::vector<IncomingEvent> taken;
  std::vector<Ingest::Group> groups;
  std::vector<Ingest::BadFrame> badFrames;
  std::vector<std::shared_ptr<Connection>> resumed;
  std::vector<IncomingEvent> slice;
  // Per connection of one commit: how many of its events, and the session of its last.
  struct Ack {
    Connection* connection;
    std::shared_ptr<Connection> keep;
    SessionId session;
    uint64_t count;
  };
  std::vector<Ack> acks;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(ingest.mutex);
      ingest.ready.wait(lock, [&] { return !ingest.empty() || ingest.stopping; });
      if (ingest.empty()) return;
      taken.swap(ingest.events);
      groups.swap(ingest.groups);
      badFrames.swap(ingest.badFrames);
      resumed.swap(ingest.paused);
      ingest.queuedBytes = 0;
    }
    // The queue is empty again: the parked connections fill it while this commits.
    for (const auto& c : resumed) c->resume();
    resumed.clear();
    for (const Ingest::BadFrame& bad : badFrames) {
      try {
        if (bad.session)
          store.recordSessionBadFrame(*bad.session, bad.peer, bad.reason);
        else
          store.recordBadFrame(bad.peer, bad.reason);
      } catch (const std::exception& e) {
        logLine(std::string("cannot record a bad frame: ") + e.what());
      }
    }
    badFrames.clear();
    size_t g = 0, start = 0;
    while (g < groups.size()) {
      // Whole groups, at least kMaxBatch events unless fewer are left.
      size_t gEnd = g, end = start;
      while (gEnd < groups.size() && end - start < kMaxBatch) end += groups[gEnd++].count;
      const bool whole = start == 0 && end == taken.size();
      if (!whole) {
        slice.assign(std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(start)),
                     std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(end)));
      }
      const std::vector<IncomingEvent>& batch = whole ? taken : slice;
      bool stored = true;
      InsertResult result;
      try {
        const auto began = std::chrono::steady_clock::now();
        result = store.insertBatch(batch);
        ServerMetrics& metrics = serverMetrics();
        metrics.recordCommit(std::chrono::steady_clock::now() - began);
        metrics.eventsStored.fetch_add(result.stored, std::memory_order_relaxed);
        metrics.duplicatesDropped.fetch_add(result.duplicates, std::memory_order_relaxed);
      } catch (const std::exception& e) {
        // Nothing of the batch is kept or acknowledged; the clients resend it.
        logLine(std::string("store failed, closing the batch's connections: ") + e.what());
        failed = true;
        stored = false;
        for (size_t i = g; i < gEnd; ++i) groups[i].from->close();
      }
      if (stored) {
        // The batch's own sessions and their marks after the commit.
        const std::map<SessionId, uint64_t>& marks = result.marks;
        {
          std::lock_guard<std::mutex> lock(ingest.mutex);
          // Marks only rise; servers sharing a database may report them in any order.
          for (const auto& [sid, mark] : marks) {
            uint64_t& known = ingest.marks[sid];
            if (mark > known) known = mark;
          }
        }
        acks.clear();
        size_t at = 0;
        for (size_t i = g; i < gEnd; ++i) {
          const Ingest::Group& group = groups[i];
          at += group.count;
          auto it = std::find_if(acks.begin(), acks.end(),
                                 [&](const Ack& a) { return a.connection == group.from.get(); });
          if (it == acks.end()) {
            acks.push_back(Ack{group.from.get(), group.from, {}, 0});
            it = acks.end() - 1;
          }
          it->session = batch[at - 1].session;
          it->count += group.count;
        }
        for (const Ack& a : acks) {
          auto mark = marks.find(a.session);
          a.keep->acknowledge(mark == marks.end() ? 0 : mark->second, a.count);
        }
        acks.clear();
      }
      g = gEnd;
      start = end;
    }
    taken.clear();
    groups.clear();
    slice.clear();
  }
}

}  // namespace

bool parseListen(const std::string& text, ServerOptions& options) {
  if (text.compare(0, 4, "tcp:") != 0) return false;
  std::string rest = text.substr(4);
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = rest.substr(0, colon), port = rest.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  if (std::stoul(port) > 65535) return false;
  options.host = host;
  options.port = port;
  return true;
}

int runServer(const ServerOptions& options, Store& store) {
  asio::io_context io;
  Ingest ingest;
  ingest.marks = store.sessionMarks();
  std::atomic<bool> failed{false};

  asio::ip::tcp::acceptor acceptor(io);
  try {
    asio::ip::tcp::resolver resolver(io);
    auto endpoint = resolver.resolve(options.host, options.port).begin()->endpoint();
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  } catch (const std::exception& e) {
    logLine("cannot listen on tcp:" + options.host + ":" + options.port + ": " + e.what());
    return 1;
  }
  auto bound = acceptor.local_endpoint();
  std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  std::printf("ttserver listening on tcp:%s:%u, store %s\n", host.c_str(), bound.port(), store.describe().c_str());
  std::fflush(stdout);

  std::mutex connectionsMutex;
  std::vector<std::weak_ptr<Connection>> connections;
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](const asio::error_code& ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      auto c = std::make_shared<Connection>(std::move(socket), ingest);
      {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [](const auto& w) { return w.expired(); }),
                          connections.end());
        connections.push_back(c);
      }
      c->start();
      accept();
    });
  };
  accept();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) {
    asio::error_code ec;
    acceptor.close(ec);
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (auto& w : connections)
      if (auto c = w.lock()) c->close();
    io.stop();
  });

  std::thread writer([&] { writerLoop(ingest, store, failed); });
  std::vector<std::thread> threads;
  for (int i = 1; i < options.ioThreads; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  {
    std::lock_guard<std::mutex> lock(ingest.mutex);
    ingest.stopping = true;
  }
  ingest.ready.notify_one();
  writer.join();
  logLine("stopped");
  return failed ? 1 : 0;
}

}  // namespace trelmon::tt
