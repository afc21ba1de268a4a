// While the store cannot take events, ttserver stops reading from its connections
// once a bounded amount waits for the writer, instead of reading all a client sends
// into memory; once the store takes events again, everything sent is stored.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "server_process.h"
#include "temp_root.h"
#include "tt_samples.h"
#include "ttstore/store.h"
#include "ttwire.h"

using namespace trelmon::testing;
using namespace trelmon::tt;

namespace {

// A stream of event frames (seq 1, 2, ...) written as far as the socket takes it.
class FrameStream {
 public:
  FrameStream(int fd, const Event& event) : fd_(fd), record_(event) {}
  // Sends without waiting until the socket has stayed full for a second, or most
  // bytes are sent. Returns the bytes sent so far.
  size_t sendUntilHeldBack(size_t most) {
    while (sent_ < most) {
      if (!ready()) return sent_;
      ssize_t n = ::send(fd_, frame_.data() + at_, frame_.size() - at_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        advance(static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return sent_;
      } else {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 1000) == 0) break;  // the server has stopped reading
      }
    }
    return sent_;
  }
  // Sends, waiting as needed, until the frame of seq last is whole. False on failure.
  bool sendThrough(uint64_t last) {
    while (seq_ < last || at_ != 0) {
      if (!ready()) return false;
      ssize_t n = ::send(fd_, frame_.data() + at_, frame_.size() - at_, MSG_NOSIGNAL);
      if (n <= 0) return false;
      advance(static_cast<size_t>(n));
    }
    return true;
  }
  uint64_t framesStarted() const { return seq_; }

 private:
  bool ready() {
    if (at_ == 0 && frame_.empty()) {
      if (!encodeEvent(record_.record(), seq_ + 1, frame_)) return false;
      ++seq_;
    }
    return true;
  }
  void advance(size_t n) {
    sent_ += n;
    at_ += n;
    if (at_ == frame_.size()) {
      at_ = 0;
      frame_.clear();
    }
  }
  int fd_;
  RecordHolder record_;
  std::string frame_;  // the frame of seq_ being sent, at_ bytes of it so far
  size_t at_ = 0;
  uint64_t seq_ = 0;
  size_t sent_ = 0;
};

uint64_t storedOf(const std::string& db, const SessionId& session) {
  auto marks = openSqliteStore(db)->sessionMarks();
  auto it = marks.find(session);
  return it == marks.end() ? 0 : it->second;
}

}  // namespace

TEST(IngestBound, AFullQueueHoldsTheClientBackAndLosesNothing) {
  TempRoot root;
  const std::string db = root.path() + "/events.db";
  ServerProcess server(db);
  ASSERT_TRUE(server.start()) << server.startLine();

  // Another connection holds the head block's write lock: the writer waits for it.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((db + "/000001.block").c_str(), &holder), SQLITE_OK);  // the head block
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SessionId session{};
  session.fill(0x3C);
  std::string hello;
  encodeHello(session, hello);
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));

  // Events of about 60 KB; 240 MB of them is far more than the queue's bound and the
  // sockets' buffers.
  Event big = flowEvent("bound", 3, 100);
  big.transactionData = {{"Body", std::string(60000, 'b')}};
  FrameStream stream(fd, big);
  const size_t accepted = stream.sendUntilHeldBack(240u * 1024 * 1024);
  EXPECT_LT(accepted, 64u * 1024 * 1024) << "bytes the server took while its store was locked";

  // The store is free again: what was sent and the rest arrive, each event once.
  ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  const uint64_t total = stream.framesStarted() + 20;
  ASSERT_TRUE(stream.sendThrough(total));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (storedOf(db, session) < total && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(storedOf(db, session), total);
  ::close(fd);
  EXPECT_EQ(server.stop(SIGTERM), 0);
  std::optional<Transaction> t = openSqliteStore(db)->transaction("bound");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->events.size(), total);
}
