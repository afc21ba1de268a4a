// Starting programs from Windows-style command lines, and reading a shell command's output.
#include "platform/processes.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/paths.h"

extern char** environ;

namespace trelmon::platform {

namespace {

// Only space and tab separate words; other whitespace stays part of a word.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The program name: up to the closing quote, or up to the first blank. *end is
// where the rest of the line starts.
std::string first_word(const std::string& line, size_t* end) {
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  std::string word;
  if (i < line.size() && line[i] == '"') {
    size_t close = line.find('"', i + 1);
    if (close == std::string::npos) close = line.size();
    word = line.substr(i + 1, close - i - 1);
    // Past the closing quote. With no closing quote, the rest of the line is the program name and
    // *end is the line's end. For example, `"C:\Program Files\a.exe" -x` gives `C:\Program
    // Files\a.exe`, with *end at the blank before -x.
    i = close < line.size() ? close + 1 : close;
  } else {
    size_t stop = i;
    while (stop < line.size() && !is_blank(line[stop])) ++stop;
    word = line.substr(i, stop - i);
    i = stop;
  }
  *end = i;
  return word;
}

// Any errno other than these four, including one from pipe2 or fork, reads as kProcessBadFormat.
long exec_error(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return kProcessFileNotFound;
    case EACCES:
    case EPERM:
      return kProcessAccessDenied;
    default:
      return kProcessBadFormat;
  }
}

// Writes the whole buffer, retrying short writes; for the child's error report.
void write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // Any other error, or a write of nothing, drops the rest of the report silently.
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// The environment of a child: ours with the extra entries replacing same-named ones.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra) {
      // The "=" in the prefix keeps names that only start alike apart: an extra "PATH=x" replaces
      // "PATH=..." but not "PATHEXT=...". The match is case-sensitive.
      if (x.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

std::vector<std::string> split_command_line(const std::string& command_line) {
  std::vector<std::string> words;
  size_t i = 0;
  std::string program = first_word(command_line, &i);
  // A line of only blanks, or only `""`, yields no words. `"" x` yields an empty program name,
  // which process_start refuses.
  if (program.empty() && i >= command_line.size()) return words;
  words.push_back(program);
  const size_t n = command_line.size();
  for (;;) {
    while (i < n && is_blank(command_line[i])) ++i;
    if (i >= n) break;
    std::string word;
    bool quoted = false;
    while (i < n && (quoted || !is_blank(command_line[i]))) {
      char c = command_line[i];
      // A run of 2n backslashes before a quote gives n backslashes and the quote still toggles
      // quoting. A run of 2n+1 gives n backslashes and a literal quote, so `a\\\"b` becomes
      // `a\"b`. Backslashes not followed by a quote stay as written.
      if (c == '\\') {
        size_t run = 0;
        while (i < n && command_line[i] == '\\') {
          ++run;
          ++i;
        }
        if (i < n && command_line[i] == '"') {
          word.append(run / 2, '\\');
          if (run % 2 == 1) {
            word += '"';
            ++i;
          }
        } else {
          word.append(run, '\\');
        }
      } else if (c == '"') {
        // Inside quotes a doubled quote is one literal quote and quoting goes on, so `"a""b"`
        // becomes `a"b`.
        if (quoted && i + 1 < n && command_line[i + 1] == '"') {
          word += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        word += c;
        ++i;
      }
    }
    words.push_back(word);
  }
  return words;
}

long process_start(const std::string& command_line, const ProcessOptions& options, int* pid) {
  std::vector<std::string> words = split_command_line(command_line);
  if (words.empty() || words[0].empty() || pid == nullptr) return kProcessInvalidParameter;
  // Only the program is turned into a native path; arguments reach the child unchanged.
  words[0] = native_path(words[0]);
  std::string directory =
      options.working_directory.empty() ? std::string() : native_path(options.working_directory);
  std::vector<std::string> env = child_environment(options.environment);
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<char*> argv;
  // argv and envp point into words and env, which must stay alive and unmodified until execvpe.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child reports a failure before or in exec as [stage, errno] on a
  // close-on-exec pipe; a successful exec closes it empty.
  int report[2];
  // Because of close-on-exec, a successful exec leaves the parent's read returning end-of-file
  // with nothing read.
  if (::pipe2(report, O_CLOEXEC) != 0) return exec_error(errno);
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return exec_error(err);
  }
  if (child == 0) {
    ::close(report[0]);
    // The parent makes the same call, so the group exists whichever process runs first.
    if (options.own_process_group) ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    if (!options.inherit_std_handles) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        // If open returned 0, 1 or 2, that descriptor is now one of the standard ones and must
        // stay open.
        if (null_fd > 2) ::close(null_fd);
      }
    }
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) {
      int failure[2] = {1, errno};
      write_all(report[1], failure, sizeof failure);
      ::_exit(127);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    int failure[2] = {2, errno};
    write_all(report[1], failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  if (options.own_process_group) ::setpgid(child, child);  // no race with the child's own call
  int failure[2] = {0, 0};
  size_t got = 0;
  // Reading ends at end-of-file, which comes at the child's exec or exit. Eight bytes mean the
  // child reported a failure.
  while (got < sizeof failure) {
    ssize_t r = ::read(report[0], reinterpret_cast<char*>(failure) + got, sizeof failure - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(report[0]);
  if (got == sizeof failure) {
    int status;
    // The failed child has already exited; reaping it here leaves no zombie behind.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Stage 1 is the chdir failure; stage 2 carries the exec errno.
    return failure[0] == 1 ? kProcessBadDirectory : exec_error(failure[1]);
  }
  *pid = child;
  return kProcessOk;
}

long process_wait(int pid, uint32_t* exit_code) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // A pid that is not our child, or one already waited for, gives kProcessInvalidParameter.
  if (r < 0) return kProcessInvalidParameter;
  uint32_t code = 0;
  if (WIFEXITED(status)) {
    code = static_cast<uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    // Death by a signal reads as 128 plus its number, for example 137 for SIGKILL (9). A status
    // that is neither an exit nor a signal reads as 0.
    code = 128u + static_cast<uint32_t>(WTERMSIG(status));
  }
  if (exit_code != nullptr) *exit_code = code;
  return kProcessOk;
}

long process_run(const std::string& command_line, const ProcessOptions& options,
                 uint32_t* exit_code) {
  int pid = 0;
  long rc = process_start(command_line, options, &pid);
  if (rc != kProcessOk) return rc;
  return process_wait(pid, exit_code);
}

// Returns 1 with the first output line in buf, newline included, or cut at size-1 bytes. It
// returns 0 when there is no output, and -1 with *error set when buf is unusable or pipe or fork
// fails. The command's exit status plays no part.
int shell_first_line(const std::string& command, char* buf, size_t size, int* error) {
  int ignored;
  if (error == nullptr) error = &ignored;
  *error = 0;
  if (buf == nullptr || size == 0) {
    *error = EINVAL;
    return -1;
  }
  buf[0] = '\0';
  size_t rest_at = 0;
  std::string program = native_path(first_word(command, &rest_at));
  // The native program path is quoted for the shell; the arguments stay as written.
  std::string script = "'";
  for (char c : program) {
    if (c == '\'') {
      // A single quote in the path closes the quoting, adds an escaped quote and reopens it:
      // /opt/it's becomes '/opt/it'\''s'.
      script += "'\\''";
    } else {
      script += c;
    }
  }
  // The arguments are not quoted, so the shell still expands and splits them.
  script += "'" + command.substr(rest_at);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *error = errno;
    return -1;
  }
  pid_t child = ::fork();
  if (child < 0) {
    *error = errno;
    ::close(out[0]);
    ::close(out[1]);
    return -1;
  }
  if (child == 0) {
    int null_fd = ::open("/dev/null", O_RDONLY);
    // Only stdin is redirected; the command's stderr goes where ours does.
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  size_t len = 0;
  int result = 0;
  for (;;) {
    char c;
    // Reading one byte at a time stops exactly at the newline; later output is never read.
    ssize_t r = ::read(out[0], &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // An error after some bytes keeps the partial line as the result.
      if (len == 0) *error = errno;
      break;
    }
    if (r == 0) break;
    buf[len++] = c;
    // Stopping at size-1 bytes leaves room for the terminator: with size 4, "hello\n" gives "hel".
    if (c == '\n' || len + 1 >= size) break;
  }
  buf[len] = '\0';
  if (len > 0) result = 1;
  ::close(out[0]);  // a command still writing ends on a broken pipe
  int status;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace trelmon::platform
