// One connection to the tracking server with its queue of unacknowledged events,
// owned by the state of one ConnectionSettings object. A thread of its own first
// sends the spool that earlier runs left, then writes the queue to the socket, reads
// acknowledgements and reconnects after a break. What is still unacknowledged when
// the link closes goes to the spool.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ttwire.h"

namespace trelmon::evsink {

class Channel;
class ClientTls;

// Result codes of the exported functions.
enum : int32_t {
  kOk = 0,
  kBadArgument = 1,      // null pointer, unparsable address
  kConnectFailed = 2,    // no connection within the attempts the settings allow
  kQueueFull = 3,        // queue_size events unacknowledged and none cleared in time
  kNotInitialized = 4,   // track or shutdown without a successful init
  kEventTooLarge = 5,    // the event does not fit a frame
  kInternal = 6,         // an unexpected failure (memory, threads)
  kUndelivered = WOKA_SHUTDOWN_LOST,      // shutdown lost events: the spool full or unwritable, damaged spool records
  kBadVersion = 8,
  kSpooled = WOKA_SHUTDOWN_SPOOLED,          // shutdown kept the unacknowledged events in the spool for a later run
};

struct Endpoint {
  std::string host;
  std::string port;
};
// "tcp:HOST:PORT" (HOST may be [v6]); false when it is not of that form.
bool parseAddress(const char* text, Endpoint& out);
// One connected, non-blocking socket or -1 within timeoutMs.
int connectOnce(const Endpoint& endpoint, int timeoutMs);

struct LinkSettings {
  Endpoint endpoint;
  int connectTimeoutMs = 5000;
  int connectRetries = 0;
  int retryIntervalMs = 5000;
  size_t capacity = 1000;
  std::string spoolDir;     // where unacknowledged events are kept at close
  uint64_t spoolLimit = 0;  // bytes of all spool files together
  std::shared_ptr<const ClientTls> tls;  // null: plain TCP
  std::string token;                     // sent in every HELLO when not empty
  int keepAliveMs = 20000;  // a connection that sent nothing this long says HELLO again; 0 never
};

class Link {
 public:
  explicit Link(const LinkSettings& settings);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects with the retries of the settings and starts the I/O thread.
  int32_t open();
  // Encodes the event as the next EVENT frame and queues it; waits for room up to
  // the connect timeout when the queue is full. kEventTooLarge when it does not fit
  // a frame.
  int32_t track(const EventRecord& record);
  // Waits (bounded) until the queue is acknowledged, then stops the thread and keeps
  // what is left in the spool: kSpooled when all of it was kept, kUndelivered when
  // events were lost (the spool full or not writable, damaged spool records).
  int32_t close();
  // What the link was opened with (read-only once opened).
  const LinkSettings& settings() const { return settings_; }

 private:
  struct Pending {
    uint64_t seq;
    std::string frame;
  };
  void ioLoop();
  void deliverLive();
  bool isClosing();
  bool isOverdue();
  // Writes the unacknowledged events to the spool as far as its limit allows.
  void keepInSpool(std::deque<Pending>& left, uint64_t& kept, uint64_t& lost, std::string& error);
  bool reconnect();
  void wake();
  void acknowledge(uint64_t seq);

  const LinkSettings settings_;
  tt::SessionId session_{};
  int wakeFd_ = -1;
  std::unique_ptr<Channel> channel_;  // used only by the I/O thread once it runs
  std::thread io_;
  std::atomic<uint64_t> spoolDamaged_{0};  // events lost to damaged spool records, found by the I/O thread

  // mutex_ guards everything below; the I/O thread never holds it across a system call.
  std::mutex mutex_;
  std::condition_variable room_;     // signalled when acknowledgements free queue room
  std::deque<Pending> pending_;      // unacknowledged events in seq order
  // Acknowledged frames, emptied, at most the capacity: frames are encoded into
  // their room rather than allocated and freed one by one.
  std::vector<std::string> spares_;
  size_t written_ = 0;               // leading entries of pending_ already handed to fd_
  uint64_t nextSeq_ = 1;
  bool sleeping_ = false;            // the I/O thread waits with nothing to write
  bool stopping_ = false;
  std::chrono::steady_clock::time_point drainUntil_{};  // once stopping_: when the link gives up waiting
};

}  // namespace trelmon::evsink
