// One connection of the event port, from its handshake to its last ACK.
#include "ingest/connection.h"

#include <chrono>

#include "ingest/event_tls.h"
#include "operations/server_metrics.h"

namespace trelmon::tt {
namespace {

// Events a connection may have queued but not yet acknowledged; a sound client keeps
// at most its queue_size (a 16-bit number) unacknowledged.
constexpr uint64_t kMaxInFlight = 1 << 17;
// Time from accepting a connection to its HELLO (the TLS handshake included).
constexpr std::chrono::seconds kHelloDeadline{10};
// Spare events taken from the queue at a time, to decode frames into.
constexpr size_t kSpareChunk = 64;

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, std::string address, IngestQueue& queue,
                       ClientAdmission& admission)
    : socket_(std::move(socket)),
      strand_(socket_.get_executor()),
      deadline_(strand_),
      queue_(queue),
      admission_(admission),
      address_(std::move(address)),
      reader_(&admission_.frames) {
  asio::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  peer_ = ec ? std::string("unknown peer") : address_ + ":" + std::to_string(ep.port());
  if (admission_.tls != nullptr)
    tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, *admission_.tls);
}

Connection::~Connection() {
  admission_.limits.release(address_);
  if (hello_) serverMetrics().openSessions.fetch_sub(1, std::memory_order_relaxed);
}

void Connection::start() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->begin(); });
}

void Connection::close() {
  asio::post(strand_, [self = shared_from_this()] { self->shut(); });
}

void Connection::resume() {
  asio::post(strand_, [self = shared_from_this()] {
    self->parked_ = false;
    self->lastRead_ = std::chrono::steady_clock::now();
    self->read();
  });
}

void Connection::acknowledge(uint64_t seq, uint64_t committed) {
  inFlight_ -= committed;
  asio::post(strand_, [self = shared_from_this(), seq] {
    if (seq > self->ackWanted_) self->ackWanted_ = seq;
    self->writeAck();
  });
}

// A client has kHelloDeadline to finish its TLS handshake and say HELLO, so that
// connections that say nothing do not hold the peer's share of connections; after
// HELLO it may be silent for the idle timeout at most.
void Connection::begin() {
  lastRead_ = std::chrono::steady_clock::now();
  watch(lastRead_ + kHelloDeadline);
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

void Connection::watch(std::chrono::steady_clock::time_point when) {
  deadline_.expires_at(when);
  deadline_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec) self->onDeadline();
  });
}

void Connection::onDeadline() {
  if (!socket_.is_open()) return;
  if (!hello_) {
    refuse("no HELLO within " + std::to_string(kHelloDeadline.count()) + " s");
    return;
  }
  // A parked connection is silent because it is not read: that is the server's doing.
  const auto now = std::chrono::steady_clock::now();
  const auto due = lastRead_ + admission_.idleTimeout;
  if (parked_ || now < due) {
    watch(parked_ ? now + admission_.idleTimeout : due);
    return;
  }
  admission_.log.write("idle connection", "closing connection from " + peer_ + ": nothing received for " +
                                              std::to_string(admission_.idleTimeout.count()) + " s");
  shut();
}

// Reads whatever has arrived (many frames, or part of one) behind the bytes kept
// from the last read.
void Connection::read() {
  auto handler = asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec, size_t n) {
    if (ec) {
      // The deadline would hold the connection (and its place among the peer's) until
      // it ends; a client that only stopped sending may still await its ACKs.
      self->deadline_.cancel();
      return;
    }
    self->lastRead_ = std::chrono::steady_clock::now();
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
bool Connection::parse() {
  size_t frameBytes = 0;
  std::string error;
  const FrameReader::Outcome outcome = reader_.take(
      [this](const unsigned char* body, uint32_t len) { return handleFrame(body, len); }, frameBytes, error);
  if (outcome == FrameReader::Outcome::kMalformed) reject(error);
  if (outcome == FrameReader::Outcome::kNoRoom) turnAway(error);
  // Events decoded before a malformed frame were sound; they go on to the writer.
  const bool readOn = queue_.push(shared_from_this(), decoded_, frameBytes, spare_);
  parked_ = !readOn;
  return outcome == FrameReader::Outcome::kReadOn && readOn;
}

bool Connection::handleFrame(const unsigned char* body, uint32_t len) {
  // Nearly every frame is an event: it is decoded straight into what the writer takes.
  if (len >= 2 && body[0] == kWireVersion && body[1] == kFrameEvent) return handleEvent(body, len);
  Frame frame;
  std::string error;
  if (!decodeFrame(body, len, frame, error)) {
    reject(error);
    return false;
  }
  if (frame.kind == kFrameHello) return handleHello(frame);
  reject("unexpected frame kind " + std::to_string(frame.kind));
  return false;
}

bool Connection::handleHello(const Frame& frame) {
  if (!admission_.token.empty() && !tokenMatches(frame.token, admission_.token)) {
    refuse(frame.token.empty() ? "HELLO without a token" : "wrong token in HELLO");
    return false;
  }
  reader_.authenticated();
  session_ = frame.session;
  if (!hello_) {
    serverMetrics().openSessions.fetch_add(1, std::memory_order_relaxed);
    watch(lastRead_ + admission_.idleTimeout);  // in place of the wait for HELLO
  }
  hello_ = true;
  if (uint64_t mark = queue_.markOf(session_); mark > ackWanted_) ackWanted_ = mark;
  ackSent_ = 0;  // a new connection always hears the session's mark
  forceAck_ = true;
  writeAck();
  return true;
}

bool Connection::handleEvent(const unsigned char* body, uint32_t len) {
  IncomingEvent& in = nextEvent();
  std::string error;
  if (!decodeEventFrame(body, len, in.seq, in.event, error)) {
    dropEvent();
    reject(error);
    return false;
  }
  if (!hello_) {
    dropEvent();
    reject("event before HELLO");
    return false;
  }
  if (++inFlight_ > kMaxInFlight) {
    dropEvent();
    reject("too many unacknowledged events");
    return false;
  }
  in.session = session_;
  return true;
}

// A spare event when the queue has one (its strings keep their room), else a new one.
IncomingEvent& Connection::nextEvent() {
  if (spare_.empty()) queue_.takeSpare(spare_, kSpareChunk);
  if (spare_.empty()) return decoded_.emplace_back();
  decoded_.push_back(std::move(spare_.back()));
  spare_.pop_back();
  return decoded_.back();
}

void Connection::dropEvent() {
  spare_.push_back(std::move(decoded_.back()));
  decoded_.pop_back();
}

// A malformed frame: counted against the peer and recorded in the store, unless the
// peer was shut out while this connection was open (its bad frames past the limit are
// refused, not recorded). On a port that requires a token, a sender that has not shown
// it is no client of ours: it is refused and leaves nothing in the store.
void Connection::reject(const std::string& why) {
  if (!hello_ && !admission_.token.empty()) {
    refuse(why);
    return;
  }
  admission_.log.write("malformed frame", "closing connection from " + peer_ + ": " + why);
  serverMetrics().badFrames.fetch_add(1, std::memory_order_relaxed);
  if (admission_.fault(address_)) queue_.pushBadFrame(IngestQueue::BadFrame{peer_, why, hello_ ? std::optional<SessionId>(session_) : std::nullopt});
  shut();
}

// A client that did not authenticate: nothing of it is stored; counted against the peer.
void Connection::refuse(const std::string& why) {
  admission_.log.write("refused connection", "from " + peer_ + ": " + why);
  admission_.fault(address_);
  shut();
}

// A sound client the server has no room for now: closed, neither recorded nor counted
// against the peer; it sends again what was not acknowledged.
void Connection::turnAway(const std::string& why) {
  admission_.log.write("no room", "closing connection from " + peer_ + ": " + why);
  shut();
}

void Connection::shut() {
  asio::error_code ec;
  socket_.close(ec);
  deadline_.cancel();
}

void Connection::writeAck() {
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

}  // namespace trelmon::tt
