// One connection of the event port: its TLS handshake, HELLO, the frames it reads
// (decoded and handed to the writer's queue) and the ACKs it writes back, and the
// deadline it is held to (HELLO in time, then never silent for the idle timeout).
// Everything but acknowledge's count runs on the connection's strand.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "ingest/client_admission.h"
#include "ingest/frame_reader.h"
#include "ingest/ingest_queue.h"

namespace trelmon::tt {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // address: the peer's address, which admission has admitted; released when the
  // connection ends.
  Connection(asio::ip::tcp::socket socket, std::string address, IngestQueue& queue, ClientAdmission& admission);
  ~Connection();
  void start();
  void close();
  // Reads on after the connection was parked for a full queue.
  void resume();
  // Called by the writer after a commit: events up to seq of the session are stored,
  // committed of them came from this connection.
  void acknowledge(uint64_t seq, uint64_t committed);

 private:
  void begin();
  // Waits for the deadline at when; the connection is then checked by onDeadline.
  void watch(std::chrono::steady_clock::time_point when);
  void onDeadline();
  void read();
  bool parse();
  bool handleFrame(const unsigned char* body, uint32_t len);
  bool handleHello(const Frame& frame);
  bool handleEvent(const unsigned char* body, uint32_t len);
  // The event the next frame is decoded into (at the end of decoded_), and its return.
  IncomingEvent& nextEvent();
  void dropEvent();
  void reject(const std::string& why);
  void refuse(const std::string& why);
  void turnAway(const std::string& why);
  void shut();
  void writeAck();

  asio::ip::tcp::socket socket_;
  asio::strand<asio::ip::tcp::socket::executor_type> strand_;
  asio::steady_timer deadline_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;  // over socket_, when the port speaks TLS
  IngestQueue& queue_;
  ClientAdmission& admission_;
  const std::string address_;  // the peer's address, the key of its limits
  std::string peer_;           // address and port, as logged and recorded
  std::atomic<uint64_t> inFlight_{0};
  // Only on the strand:
  FrameReader reader_;
  std::vector<IncomingEvent> decoded_;  // events of the current read
  std::vector<IncomingEvent> spare_;    // taken from the queue's spares for this read; the rest go back
  SessionId session_{};
  bool hello_ = false;
  bool parked_ = false;  // stopped reading until the writer takes the queue
  std::chrono::steady_clock::time_point lastRead_;
  bool writing_ = false;
  bool forceAck_ = false;
  uint64_t ackWanted_ = 0;
  uint64_t ackSent_ = 0;
  std::string ackBuffer_;
};

}  // namespace trelmon::tt
