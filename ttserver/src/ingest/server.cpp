// Connections (Asio), the ingest queue and the writer thread of ttserver.
#include "ingest/server.h"

#include <asio.hpp>
#include <asio/ssl.hpp>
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

#include "ingest/event_tls.h"
#include "ingest/frame_reader.h"
#include "ingest/peer_limits.h"
#include "operations/server_metrics.h"
#include "ingest/throttled_log.h"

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
// Time from accepting a connection to its HELLO (the TLS handshake included).
constexpr std::chrono::seconds kHelloDeadline{10};
// Bad frames the store keeps (the newest); the count of all is kept besides.
constexpr uint64_t kKeptBadFrames = 10000;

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

// What every connection of the event port is checked against, and where it reports.
struct Gate {
  explicit Gate(const PeerLimitSettings& s) : settings(s), limits(s) {}
  const PeerLimitSettings settings;
  asio::ssl::context* tls = nullptr;  // null: plain TCP
  std::string token;                  // empty: HELLO needs none
  PeerLimits limits;
  ThrottledLog log;

  // A bad frame or failed authentication from address; says once when it shuts the peer out.
  void fault(const std::string& address) {
    if (limits.fault(address))
      log.write("peer shut out", address + " for " + std::to_string(settings.window.count()) + " s after " +
                                     std::to_string(settings.maxFaults) + " bad frames or failed authentications");
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, std::string address, Ingest& ingest, Gate& gate)
      : socket_(std::move(socket)),
        strand_(socket_.get_executor()),
        helloTimer_(strand_),
        ingest_(ingest),
        gate_(gate),
        address_(std::move(address)) {
    asio::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string("unknown peer") : address_ + ":" + std::to_string(ep.port());
    if (gate_.tls != nullptr) tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, *gate_.tls);
  }
  ~Connection() {
    gate_.limits.release(address_);
    if (hello_) serverMetrics().openSessions.fetch_sub(1, std::memory_order_relaxed);
  }
  void start() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->begin(); });
  }
  void close() {
    asio::post(strand_, [self = shared_from_this()] { self->shut(); });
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
  // A client has kHelloDeadline to finish its TLS handshake and say HELLO, so that
  // connections that say nothing do not hold the peer's share of connections.
  void begin() {
    helloTimer_.expires_after(kHelloDeadline);
    helloTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec && !self->hello_ && self->socket_.is_open())
        self->refuse("no HELLO within " + std::to_string(kHelloDeadline.count()) + " s");
    });
    if (!tls_) {
      read();
      return;
    }
    tls_->async_handshake(asio::ssl::stream_base::server,
                          asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec) {
                            if (!ec) {
                              self->read();
                            } else if (self->socket_.is_open()) {
                              self->refuse("TLS handshake failed: " + ec.message());
                            }
                          }));
  }
  // Reads whatever has arrived (many frames, or part of one) behind the bytes kept
  // from the last read.
  void read() {
    auto handler = asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec, size_t n) {
      if (ec) {
        // The wait for HELLO would hold the connection (and its place among the peer's)
        // until it ends; a client that only stopped sending may still await its ACKs.
        self->helloTimer_.cancel();
        return;
      }
      self->reader_.filled(n);
      if (self->parse()) self->read();  // else closed, or parked
    });
    asio::mutable_buffer space(reader_.space(), reader_.room());
    if (tls_)
      tls_->async_read_some(space, std::move(handler));
    else
      socket_.async_read_some(space, std::move(handler));
  }
  // Handles every complete frame that has arrived. False when the connection was
  // closed for a malformed frame or a refused HELLO, or parked until the writer takes
  // the queue.
  bool parse() {
    size_t frameBytes = 0;
    std::string error;
    const bool ok = reader_.take([this](const unsigned char* body, uint32_t len) { return handleFrame(body, len); },
                                 frameBytes, error);
    if (!error.empty()) reject(error);
    // Events decoded before a malformed frame were sound; they go on to the writer.
    const bool readOn = ingest_.push(shared_from_this(), decoded_, frameBytes);
    return ok && readOn;
  }
  bool handleFrame(const unsigned char* body, uint32_t len) {
    Frame frame;
    std::string error;
    if (!decodeFrame(body, len, frame, error)) {
      reject(error);
      return false;
    }
    if (frame.kind == kFrameHello) {
      if (!gate_.token.empty() && !tokenMatches(frame.token, gate_.token)) {
        refuse(frame.token.empty() ? "HELLO without a token" : "wrong token in HELLO");
        return false;
      }
      helloTimer_.cancel();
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
  // A malformed frame: recorded in the store, counted against the peer.
  void reject(const std::string& why) {
    gate_.log.write("malformed frame", "closing connection from " + peer_ + ": " + why);
    gate_.fault(address_);
    serverMetrics().badFrames.fetch_add(1, std::memory_order_relaxed);
    ingest_.pushBadFrame(Ingest::BadFrame{peer_, why, hello_ ? std::optional<SessionId>(session_) : std::nullopt});
    shut();
  }
  // A client that did not authenticate: nothing of it is stored; counted against the peer.
  void refuse(const std::string& why) {
    gate_.log.write("refused connection", "from " + peer_ + ": " + why);
    gate_.fault(address_);
    shut();
  }
  void shut() {
    asio::error_code ec;
    socket_.close(ec);
    helloTimer_.cancel();
  }
  void writeAck() {
    if (writing_ || (!forceAck_ && ackWanted_ <= ackSent_) || !socket_.is_open()) return;
    forceAck_ = false;
    writing_ = true;
    ackSent_ = ackWanted_;
    ackBuffer_.clear();
    encodeAck(ackSent_, ackBuffer_);
    auto done = asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec, size_t) {
      self->writing_ = false;
      if (!ec) self->writeAck();
    });
    if (tls_)
      asio::async_write(*tls_, asio::buffer(ackBuffer_), std::move(done));
    else
      asio::async_write(socket_, asio::buffer(ackBuffer_), std::move(done));
  }

  asio::ip::tcp::socket socket_;
  asio::strand<asio::ip::tcp::socket::executor_type> strand_;
  asio::steady_timer helloTimer_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;  // over socket_, when the port speaks TLS
  Ingest& ingest_;
  Gate& gate_;
  const std::string address_;  // the peer's address, the key of its limits
  std::string peer_;           // address and port, as logged and recorded
  std::atomic<uint64_t> inFlight_{0};
  // Only on the strand:
  FrameReader reader_;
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
void writerLoop(Ingest& ingest, StoreAppender& store, std::atomic<bool>& failed) {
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
    if (!badFrames.empty()) {
      try {
        store.keepNewestBadFrames(kKeptBadFrames);
      } catch (const std::exception& e) {
        logLine(std::string("cannot trim the bad frames: ") + e.what());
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
  const std::string scheme = text.substr(0, 4);
  if (scheme != "tcp:" && scheme != "tls:") return false;
  std::string rest = text.substr(4);
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = rest.substr(0, colon), port = rest.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  if (std::stoul(port) > 65535) return false;
  options.host = host;
  options.port = port;
  options.security.tls = scheme == "tls:";
  return true;
}

namespace {

// Accepts connections until the acceptor closes; a peer over its limits is closed at
// once. A failed accept (no descriptors left in a flood) is retried after a pause
// instead of ending the accepting.
class Acceptor {
 public:
  Acceptor(asio::io_context& io, asio::ip::tcp::acceptor& acceptor, Ingest& ingest, Gate& gate)
      : acceptor_(acceptor), retry_(io), ingest_(ingest), gate_(gate) {}
  void accept() {
    acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        gate_.log.write("accept failed", ec.message());
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([this](const asio::error_code& e) {
          if (!e) accept();
        });
        return;
      }
      admit(std::move(socket));
      accept();
    });
  }
  void closeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& w : connections_)
      if (auto c = w.lock()) c->close();
  }

 private:
  void admit(asio::ip::tcp::socket socket) {
    asio::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    std::string address = ec ? std::string("unknown") : ep.address().to_string();
    switch (gate_.limits.admit(address)) {
      case PeerLimits::Admission::kShutOut:
        gate_.log.write("refused connection", "from " + address + ": shut out for its bad frames");
        socket.close(ec);
        return;
      case PeerLimits::Admission::kTooManyConnections:
        gate_.log.write("refused connection", "from " + address + ": too many connections from it");
        socket.close(ec);
        return;
      case PeerLimits::Admission::kAdmitted:
        break;
    }
    auto c = std::make_shared<Connection>(std::move(socket), address, ingest_, gate_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                        [](const auto& w) { return w.expired(); }),
                         connections_.end());
      connections_.push_back(c);
    }
    c->start();
  }

  asio::ip::tcp::acceptor& acceptor_;
  asio::steady_timer retry_;
  Ingest& ingest_;
  Gate& gate_;
  std::mutex mutex_;  // guards connections_
  std::vector<std::weak_ptr<Connection>> connections_;
};

// Prints what the log held back, once a second while the server runs.
void flushEverySecond(asio::steady_timer& timer, ThrottledLog& log) {
  timer.expires_after(std::chrono::seconds(1));
  timer.async_wait([&timer, &log](const asio::error_code& ec) {
    if (ec) return;
    log.flush();
    flushEverySecond(timer, log);
  });
}

}  // namespace

int runServer(const ServerOptions& options, StoreAppender& store) {
  // The gate and the TLS context outlive the I/O context, whose destruction ends the
  // connections that it still holds.
  Gate gate(options.limits);
  std::unique_ptr<asio::ssl::context> tls;
  asio::io_context io;
  Ingest ingest;
  ingest.marks = store.sessionMarks();
  std::atomic<bool> failed{false};
  const std::string scheme = options.security.tls ? "tls:" : "tcp:";
  try {
    if (options.security.tls) {
      tls = makeEventTlsContext(options.security);
      gate.tls = tls.get();
    }
    if (!options.security.tokenFile.empty()) gate.token = readTokenFile(options.security.tokenFile);
  } catch (const std::exception& e) {
    logLine(e.what());
    return 1;
  }

  asio::ip::tcp::acceptor acceptor(io);
  try {
    asio::ip::tcp::resolver resolver(io);
    auto endpoint = resolver.resolve(options.host, options.port).begin()->endpoint();
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  } catch (const std::exception& e) {
    logLine("cannot listen on " + scheme + options.host + ":" + options.port + ": " + e.what());
    return 1;
  }
  auto bound = acceptor.local_endpoint();
  std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  std::string auth;
  if (!options.security.clientCaFile.empty()) auth += ", client certificates required";
  if (!gate.token.empty()) auth += ", token required";
  // Stop signals are taken from here on: one that comes right after the line below
  // (which tells a caller the server is up) waits for the handler set further down.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  std::printf("ttserver listening on %s%s:%u%s, store %s\n", scheme.c_str(), host.c_str(), bound.port(), auth.c_str(),
              store.describe().c_str());
  std::fflush(stdout);

  Acceptor accepting(io, acceptor, ingest, gate);
  accepting.accept();
  asio::steady_timer logTimer(io);
  flushEverySecond(logTimer, gate.log);

  signals.async_wait([&](const asio::error_code&, int) {
    asio::error_code ec;
    acceptor.close(ec);
    logTimer.cancel();
    accepting.closeAll();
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
  gate.log.flush(ThrottledLog::Clock::now(), true);
  logLine("stopped");
  return failed ? 1 : 0;
}

}  // namespace trelmon::tt
