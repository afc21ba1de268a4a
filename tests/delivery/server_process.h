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

  // Listens with scheme ("tcp" or "tls") and these options besides --listen and --db;
  // its standard error goes to errorLog when given.
  void configure(std::string scheme, std::vector<std::string> options, std::string errorLog = "") {
    scheme_ = std::move(scheme);
    options_ = std::move(options);
    errorLog_ = std::move(errorLog);
  }

  // Runs the ttserver at path instead of the build's (a benchmark comparing builds).
  void executable(std::string path) { exe_ = std::move(path); }

  // Starts on port (0: any free one); true once the start line named the port.
  bool start(int port = 0) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    std::string exe = exe_.empty() ? build_dir() + "/bin/ttserver" : exe_;
    std::string listen = scheme_ + ":127.0.0.1:" + std::to_string(port);
    // Without a store path the server opens its default store under the platform root.
    std::vector<std::string> args{exe, "--listen", listen};
    if (!db_.empty()) args.insert(args.end(), {"--db", db_});
    args.insert(args.end(), extra_.begin(), extra_.end());
    args.insert(args.end(), options_.begin(), options_.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      if (!errorLog_.empty()) {
        int fd = ::open(errorLog_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) ::dup2(fd, 2);
      }
      ::execv(exe.c_str(), argv.data());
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
    const std::string shown = scheme_ + ":127.0.0.1:";
    size_t at = startLine_.find(shown);
    if (at == std::string::npos) return false;
    port_ = std::stoi(startLine_.substr(at + shown.size()));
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
  // The address a client gives: the library's address is always tcp:, TLS is its setting.
  std::string address() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  const std::string& startLine() const { return startLine_; }
  pid_t pid() const { return pid_; }

 private:
  std::string db_;
  std::vector<std::string> extra_;
  std::string scheme_ = "tcp";
  std::vector<std::string> options_;
  std::string errorLog_;
  std::string exe_;  // empty: the build's ttserver
  pid_t pid_ = -1;
  int port_ = 0;
  std::string startLine_;
};

}  // namespace trelmon::testing
