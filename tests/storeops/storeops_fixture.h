// What the store-operation tests share: events of old and new transactions, stores
// filled through the Store interface, ttserver commands run to their end with their
// output and peak memory, and a raw sender that names its own session and seqs.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process_stats.h"
#include "temp_root.h"
#include "tt_samples.h"
#include "ttstore/store.h"
#include "ttwire.h"

namespace trelmon::testing {

// 2001-01-01 and 2026-01-01 (UTC): transactions of the first are old enough to prune.
constexpr uint32_t kOldTime = 978307200u;
constexpr uint32_t kNewTime = 1767225600u;
constexpr uint32_t kCutoff = 1577836800u;  // 2020-01-01

// The i-th event of transaction flow at time base + i, carrying a message id shared
// by the transaction's events (so the store keeps a link row for it).
inline tt::Event storeEvent(const std::string& flow, uint32_t base, int i) {
  tt::Event e = flowEvent(flow, i == 0 ? 5 : 3, base + static_cast<uint32_t>(i));
  e.transactionId = std::to_string(i);
  e.horizontalStitchIds = {{"QueueName", "Q." + flow}, {"MessageID", "msg-" + flow}};
  return e;
}

inline tt::SessionId session(uint8_t tag) {
  tt::SessionId s{};
  s.fill(tag);
  return s;
}

// Transactions prefix0.. each of perFlow events at base, as session tag's seqs from
// firstSeq on, through insertBatch. Returns the next seq.
inline uint64_t fillStore(tt::Store& store, const std::string& prefix, int flows, int perFlow, uint32_t base,
                          uint8_t tag, uint64_t firstSeq = 1) {
  std::vector<tt::IncomingEvent> batch;
  uint64_t seq = firstSeq;
  for (int f = 0; f < flows; ++f) {
    for (int i = 0; i < perFlow; ++i)
      batch.push_back(tt::IncomingEvent{session(tag), seq++, storeEvent(prefix + std::to_string(f), base, i)});
    if (batch.size() >= 5000 || f + 1 == flows) {
      store.insertBatch(batch);
      batch.clear();
    }
  }
  return seq;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One run of the built ttserver to its end.
struct CommandRun {
  int code = -1;
  std::string out, err;
  long maxRssKb = -1;  // the program's peak resident memory, as last seen while it ran
};

// Its standard output goes to outPath when given (and is then not read back).
inline CommandRun runTtserver(const std::vector<std::string>& args, const std::string& scratch,
                              const std::string& toFile = "") {
  const std::string outPath = toFile.empty() ? scratch + "/run.out" : toFile, errPath = scratch + "/run.err";
  std::vector<std::string> argv{build_dir() + "/bin/ttserver"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  CommandRun run;
  int status = 0;
  // The peak as the kernel keeps it for the program itself (from its exec on; the
  // child's rusage would count the pages it shared with this process before). Read
  // while it runs: it only grows.
  while (pid > 0) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (done < 0) break;
    run.maxRssKb = std::max(run.maxRssKb, vmHwmKb(pid));
    ::usleep(2000);
  }
  if (toFile.empty()) run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

// A sender on the event port that chooses its session and seqs, so a test can send
// again what a prune has removed.
class RawSender {
 public:
  ~RawSender() { close(); }
  // Connects and says HELLO; the session's mark (the server's first ACK), or -1.
  long long open(int port, const tt::SessionId& session) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    std::string hello;
    tt::encodeHello(session, hello);
    if (!writeAll(hello)) return -1;
    return readAck();
  }
  // Sends the events with seqs from firstSeq on, then waits for their ACK. The last
  // ACK, or -1 when the connection failed.
  long long send(const std::vector<tt::Event>& events, uint64_t firstSeq) {
    std::string frames;
    uint64_t seq = firstSeq;
    for (const tt::Event& e : events) {
      tt::RecordHolder holder(e);
      if (!tt::encodeEvent(holder.record(), seq++, frames)) return -1;
    }
    if (!writeAll(frames)) return -1;
    long long acked = 0;
    while (acked >= 0 && static_cast<uint64_t>(acked) + 1 < seq) acked = readAck();
    return acked;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool writeAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Acks are fixed-size frames: an 8-byte seq after the header.
  long long readAck() {
    unsigned char frame[tt::kAckFrameSize];
    size_t have = 0;
    while (have < sizeof frame) {
      ssize_t n = ::recv(fd_, frame + have, sizeof frame - have, 0);
      if (n <= 0) return -1;
      have += static_cast<size_t>(n);
    }
    tt::Frame decoded;
    std::string error;
    if (!tt::decodeFrame(frame + 4, tt::frameBodyLength(frame), decoded, error) || decoded.kind != tt::kFrameAck)
      return -1;
    return static_cast<long long>(decoded.seq);
  }
  int fd_ = -1;
};

}  // namespace trelmon::testing
