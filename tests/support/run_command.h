// Running a program of the build (or of the system) to its end from a test.
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace trelmon::testing {

// Runs argv to its end with input on its standard input; its standard output and error
// go to out (when given). Exit code, or -1.
inline int runCommand(const std::vector<std::string>& argv, const std::string& out = "",
                      const std::string& input = "") {
  int in[2];
  if (::pipe(in) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    if (!out.empty()) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  // Small inputs only: they fit the pipe, so the write does not wait for the reader.
  bool written = input.empty() || ::write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(in[1]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !written) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace trelmon::testing
