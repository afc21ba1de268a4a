// One brokersim run with the plug-in into a ttserver that serves the viewer, shared
// by the viewer's tests: an installation layout over the build tree, the registry's
// InstallDir, ttserver on free loopback ports, and the example scenarios plus one
// whose stored values hold markup.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "install_layout.h"
#include "temp_root.h"
#include "ttwire.h"

namespace trelmon::testing {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

inline std::string source_dir() {
  const char* dir = ::getenv("TRELMON_SOURCE_DIR");
  return dir != nullptr ? dir : "../..";
}

// Starts ttserver with args and reads its standard output until each of the texts in
// waitFor has come in a whole line (or it ends, or 30 s pass). What it printed.
inline std::string startTtserver(const std::vector<std::string>& args, pid_t& pid,
                                 const std::vector<std::string>& waitFor) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  std::string exe = build_dir() + "/bin/ttserver";
  pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string text;
  auto complete = [&] {
    if (text.empty() || text.back() != '\n') return false;
    for (const std::string& w : waitFor)
      if (text.find(w) == std::string::npos) return false;
    return true;
  };
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!complete() && Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char c[512];
    ssize_t n = ::read(fds[0], c, sizeof c);
    if (n <= 0) break;
    text.append(c, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  return text;
}

// The port printed after prefix in text, or 0.
inline int portAfter(const std::string& text, const std::string& prefix) {
  size_t at = text.find(prefix);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + prefix.size());
}

// The flow name and message id of the scenario with markup in its values.
inline const char* const kHostileFlow = "<script>window.__pwned=1</script><b>Hostile</b>";
inline const char* const kHostileMsgId = "<img src=x onerror=window.__pwned=2>";

class ViewerRun {
 public:
  static constexpr int kThreads = 2, kMessages = 3;
  static constexpr int kFlows = 2 + 4 + 1;  // orders, webservices, the hostile one
  static constexpr int kTransactions = kFlows * kThreads * kMessages;

  // Empty when everything is up; otherwise what failed.
  std::string start() {
    std::string build = build_dir();
    install_ = root_.path() + "/install";
    if (std::string why = layout_.create(root_.path(), install_); !why.empty()) return why;

    db_ = root_.path() + "/events.db";
    if (std::string why = startServer(); !why.empty()) return why;

    layout_.configure("tcp:127.0.0.1:" + std::to_string(eventPort_));
    std::string hostile = root_.path() + "/hostile.json";
    json scenario = {
        {"flows",
         {{{"name", kHostileFlow},
           {"nodes",
            {{{"name", "In"}, {"type", "ComOrvikZKInputNode"}, {"attributes", {{"queueName", "HOSTILE.IN"}}}},
             {{"name", "Out"},
              {"type", "ComOrvikZKOutputNode"},
              {"attributes", {{"destinationMode", "fixed"}, {"queueName", "HOSTILE.OUT"}}}}}},
           {"connections", json::array({json::array({"In", "Out"})})},
           {"message", {{"zkmd", {{"msgId", kHostileMsgId}}}, {"body", "<x/>"}}}}}}};
    std::ofstream(hostile) << scenario.dump();
    std::string examples = source_dir() + "/peers/brokersim/examples/";
    int rc = runCommand({build + "/bin/brokersim", "--threads", std::to_string(kThreads), "--messages",
                         std::to_string(kMessages), examples + "orders.json", examples + "webservices.json", hostile},
                        root_.path() + "/brokersim.out");
    if (rc != 0) {
      return "brokersim ended with " + std::to_string(rc) + ": " + readWholeFile(root_.path() + "/brokersim.out");
    }

    // Delivery is asynchronous: wait until every pass is stored with its end event.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      json page = get("/api/transactions?limit=200");
      size_t ended = 0;
      if (page.contains("transactions"))
        for (const json& t : page["transactions"]) ended += t["ended"].get<bool>() ? 1 : 0;
      if (ended == static_cast<size_t>(kTransactions)) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "the store did not reach " + std::to_string(kTransactions) + " ended transactions";
  }

  ~ViewerRun() {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      int status = 0;
      ::waitpid(server_, &status, 0);
    }
  }

  // A GET of the viewer's API: the answer's JSON (null when it is not JSON).
  json get(const std::string& pathAndQuery, int* status = nullptr) {
    httplib::Client client("127.0.0.1", httpPort_);
    client.set_read_timeout(30, 0);
    auto res = client.Get(pathAndQuery.c_str());
    if (status != nullptr) *status = res ? res->status : -1;
    if (!res) return nullptr;
    return json::parse(res->body, nullptr, false);
  }

  const std::string& url() const { return url_; }
  int eventPort() const { return eventPort_; }
  int httpPort() const { return httpPort_; }
  const std::string& root() const { return root_.path(); }

 private:
  std::string startServer() {
    std::string text = startTtserver({"--listen", "tcp:127.0.0.1:0", "--db", db_, "--http", "127.0.0.1:0"}, server_,
                                     {"viewer on", "listening on"});
    httpPort_ = portAfter(text, "viewer on http://127.0.0.1:");
    eventPort_ = portAfter(text, "listening on tcp:127.0.0.1:");
    if (httpPort_ == 0 || eventPort_ == 0) return "ttserver did not start: " + text;
    url_ = "http://127.0.0.1:" + std::to_string(httpPort_) + "/";
    return "";
  }

  TempRoot root_;
  InstallLayout layout_;
  std::string install_, db_, url_;
  pid_t server_ = -1;
  int eventPort_ = 0, httpPort_ = 0;
};

// The run every test of the executable reads; started once.
inline ViewerRun& viewerRun(std::string& failure) {
  static ViewerRun run;
  static std::string why = run.start();
  failure = why;
  return run;
}

// A client that speaks the frame protocol directly: HELLO, events, raw bytes.
class RawSender {
 public:
  explicit RawSender(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // An orderly close: the server reads everything sent. Closing with its
  // acknowledgements unread would send a reset, and the server would drop the events
  // it had not read yet.
  ~RawSender() {
    ::shutdown(fd_, SHUT_WR);
    timeval wait{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char drained[256];
    while (::recv(fd_, drained, sizeof drained, 0) > 0) {
    }
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool hello(const tt::SessionId& session) {
    std::string f;
    tt::encodeHello(session, f);
    return send(f);
  }
  bool event(const tt::Event& e, uint64_t seq) {
    tt::RecordHolder holder(e);
    std::string f;
    return tt::encodeEvent(holder.record(), seq, f) && send(f);
  }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// An event of flowId as the plug-in builds it (the common body), at seconds.
inline tt::Event flowEvent(const std::string& flowId, const std::string& flowName, int type, uint32_t seconds) {
  tt::Event e;
  e.type = type;
  e.seconds = seconds;
  e.verticalLinkId = "FlowID=" + flowId;
  e.verticalContext = {{"ComponentName", "Sarnet Message Broker"},
                       {"TransactionName", flowName},
                       {"ApplicationName", "raw"},
                       {"ServerName", "rawhost"}};
  return e;
}

// Sends events as one session (seq 1, 2, ...) straight to the event port and closes
// in order; false when a send failed. Whether they are stored is for the caller to
// wait for.
inline bool sendRaw(int port, uint8_t sessionByte, const std::vector<tt::Event>& events) {
  tt::SessionId session{};
  session.fill(sessionByte);
  RawSender s(port);
  if (!s.connected() || !s.hello(session)) return false;
  uint64_t seq = 0;
  for (const tt::Event& e : events)
    if (!s.event(e, ++seq)) return false;
  return true;
}

// The fraction of a second that is ms milliseconds (under 1000).
inline uint32_t fractionOfMs(double ms) { return static_cast<uint32_t>(ms / 1000.0 * 4294967296.0); }

}  // namespace trelmon::testing
