// A ttserver process for one test: started on a loopback port with a store in a
// temporary directory (or, for an empty path, the default store under the platform
// root), its start line awaited, stopped by signal.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "temp_root.h"

namespace trelmon::testing {

class ServerProcess {
 public:
  // extra: further arguments after --listen and --db.
  explicit ServerProcess(std::string db, std::vector<std::string> extra = {})
      : db_(std::move(db)), extra_(std::move(extra)) {}
  ~ServerProcess() { stop(SIGKILL); }

  // Starts on port (0: any free one); true once the start line named the port.
  bool start(int port = 0) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    std::string exe = build_dir() + "/bin/ttserver";
    std::string listen = "tcp:127.0.0.1:" + std::to_string(port);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      // Without a store path the server opens its default store under the platform root.
      std::vector<const char*> argv{exe.c_str(), "--listen", listen.c_str()};
      if (!db_.empty()) {
        argv.push_back("--db");
        argv.push_back(db_.c_str());
      }
      for (const std::string& a : extra_) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char c[256];
      ssize_t n = ::read(fds[0], c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    startLine_ = line.substr(0, line.find('\n'));
    size_t at = startLine_.find("tcp:127.0.0.1:");
    if (at == std::string::npos) return false;
    port_ = std::stoi(startLine_.substr(at + 14));
    return port_ > 0;
  }
  // Sends sig and reaps the process; returns its exit code (-1 when signalled).
  int stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int port() const { return port_; }
  std::string address() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  const std::string& startLine() const { return startLine_; }
  pid_t pid() const { return pid_; }

 private:
  std::string db_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string startLine_;
};

}  // namespace trelmon::testing
