// Connections (Asio), the ingest queue and the writer thread of ttserver.
#include "server.h"

#include <asio.hpp>
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace trelmon::tt {
namespace {

// Events a connection may have queued but not yet acknowledged; a sound client keeps
// at most its queue_size (a 16-bit number) unacknowledged.
constexpr uint64_t kMaxInFlight = 1 << 17;
constexpr size_t kMaxBatch = 8192;

class Connection;

// Events on their way from the connections to the writer thread.
struct Ingest {
  struct Item {
    std::shared_ptr<Connection> from;
    IncomingEvent event;
    std::string badFrame;  // set instead of event: a frame that could not be parsed
    std::string peer;
    std::optional<SessionId> session;  // of the connection that sent the bad frame
  };
  std::mutex mutex;  // guards items, stopping and marks
  std::condition_variable ready;
  std::vector<Item> items;
  bool stopping = false;
  std::map<SessionId, uint64_t> marks;  // the store's session marks after the last commit

  void push(Item&& item) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      items.push_back(std::move(item));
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
  void start() { readHeader(); }
  void close() {
    asio::post(strand_, [self = shared_from_this()] {
      asio::error_code ec;
      self->socket_.close(ec);
    });
  }
  // Called by the writer after a commit: events up to seq of the session are stored.
  void acknowledge(uint64_t seq, uint64_t committed) {
    inFlight_ -= committed;
    asio::post(strand_, [self = shared_from_this(), seq] {
      if (seq > self->ackWanted_) self->ackWanted_ = seq;
      self->writeAck();
    });
  }

 private:
  void readHeader() {
    asio::async_read(socket_, asio::buffer(header_), asio::bind_executor(strand_,
        [self = shared_from_this()](const asio::error_code& ec, size_t) {
          if (ec) return;
          uint32_t len = frameBodyLength(self->header_.data());
          if (len < 2 || len > kMaxFrameBody) {
            self->reject("frame length " + std::to_string(len) + " out of range");
            return;
          }
          self->body_.resize(len);
          self->readBody();
        }));
  }
  void readBody() {
    asio::async_read(socket_, asio::buffer(body_), asio::bind_executor(strand_,
        [self = shared_from_this()](const asio::error_code& ec, size_t) {
          if (ec) return;
          self->handleFrame();
        }));
  }
  void handleFrame() {
    Frame frame;
    std::string error;
    if (!decodeFrame(body_.data(), body_.size(), frame, error)) return reject(error);
    if (frame.kind == kFrameHello) {
      session_ = frame.session;
      hello_ = true;
      if (uint64_t mark = ingest_.markOf(session_); mark > ackWanted_) ackWanted_ = mark;
      ackSent_ = 0;  // a new connection always hears the session's mark
      forceAck_ = true;
      writeAck();
    } else if (frame.kind == kFrameEvent) {
      if (!hello_) return reject("event before HELLO");
      if (++inFlight_ > kMaxInFlight) return reject("too many unacknowledged events");
      Ingest::Item item;
      item.from = shared_from_this();
      item.event.session = session_;
      item.event.seq = frame.seq;
      item.event.event = std::move(frame.event);
      ingest_.push(std::move(item));
    } else {
      return reject("unexpected frame kind " + std::to_string(frame.kind));
    }
    readHeader();
  }
  void reject(const std::string& why) {
    logLine("closing connection from " + peer_ + ": malformed frame: " + why);
    Ingest::Item item;
    item.badFrame = why;
    item.peer = peer_;
    if (hello_) item.session = session_;
    ingest_.push(std::move(item));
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
  std::array<unsigned char, 4> header_{};
  std::vector<unsigned char> body_;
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
  std::vector<Ingest::Item> taken;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(ingest.mutex);
      ingest.ready.wait(lock, [&] { return !ingest.items.empty() || ingest.stopping; });
      if (ingest.items.empty()) return;
      taken.swap(ingest.items);
    }
    for (size_t start = 0; start < taken.size(); start += kMaxBatch) {
      size_t end = std::min(taken.size(), start + kMaxBatch);
      std::vector<IncomingEvent> batch;
      batch.reserve(end - start);
      for (size_t i = start; i < end; ++i) {
        Ingest::Item& item = taken[i];
        if (!item.from) {
          try {
            if (item.session)
              store.recordSessionBadFrame(*item.session, item.peer, item.badFrame);
            else
              store.recordBadFrame(item.peer, item.badFrame);
          } catch (const std::exception& e) {
            logLine(std::string("cannot record a bad frame: ") + e.what());
          }
        } else {
          batch.push_back(std::move(item.event));
        }
      }
      InsertResult result;
      try {
        result = store.insertBatch(batch);
      } catch (const std::exception& e) {
        // Nothing of the batch is kept or acknowledged; the clients resend it.
        logLine(std::string("store failed, closing the batch's connections: ") + e.what());
        failed = true;
        for (size_t i = start; i < end; ++i)
          if (taken[i].from) taken[i].from->close();
        continue;
      }
      std::map<SessionId, uint64_t>& marks = result.marks;
      {
        std::lock_guard<std::mutex> lock(ingest.mutex);
        // Marks only rise; servers sharing a database may report them in any order.
        for (const auto& [sid, mark] : marks) {
          uint64_t& known = ingest.marks[sid];
          if (mark > known) known = mark;
        }
      }
      std::map<Connection*, std::pair<std::shared_ptr<Connection>, std::pair<SessionId, uint64_t>>> acks;
      size_t b = 0;
      for (size_t i = start; i < end; ++i) {
        if (!taken[i].from) continue;
        auto& entry = acks[taken[i].from.get()];
        entry.first = taken[i].from;
        entry.second.first = batch[b++].session;
        ++entry.second.second;
      }
      for (auto& [raw, entry] : acks) {
        (void)raw;
        entry.first->acknowledge(marks[entry.second.first], entry.second.second);
      }
    }
    taken.clear();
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
