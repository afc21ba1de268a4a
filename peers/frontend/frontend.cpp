// frontend: runs an installer program (detect, patcher) with pipes and answers its tags.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "tags.h"
#include "platform/tool_version.h"

namespace {

// Printed by --help and after each usage_error message; the exit codes it lists are those that
// main returns: 2 before any program starts, 3 from failed() or from the transcript close.
const char kUsage[] =
    "Usage: frontend [OPTIONS] PROGRAM [ARGUMENTS...] [--then PROGRAM [ARGUMENTS...]]...\n"
    "Runs an installer program with pipes and answers its tags; programs joined by --then\n"
    "run one after the other and share the variables. The exit code is the program's\n"
    "(the first one that fails, or the last); 3 when the program succeeded but the front\n"
    "end could not carry out one of its requests (a file to extract, the lock directory,\n"
    "the installation log); 2 for a bad command line, answers file, transcript, log or\n"
    "lock directory found before any program starts. SYNC is answered OK, or FAILED and\n"
    "the first file since the previous SYNC that could not be extracted.\n"
    "\n"
    "Options:\n"
    "  --set VAR=VALUE      preset a variable (names are case-insensitive)\n"
    "  --answers FILE       preset variables from FILE (VAR=VALUE lines; # comments)\n"
    "  --package DIR        directory that EXTRACTFILE copies files from\n"
    "  --log FILE           installation log location unless the program proposes one\n"
    "  --lock-dir DIR       where installation locks live (default: $TRELMON_ROOT/locks)\n"
    "  --transcript FILE    record every tag and answer in FILE\n"
    "  --non-interactive    never prompt: take presets or the defaults\n"
    "  --interactive        prompt on standard input even when it is not a terminal\n"
    "  --verbose            show VERBOSEMESSAGE texts too\n"
    "  --help               show this text\n"
    "  --version            show the version\n";

// Filled by main from the command line. programs holds one argv per program, split at each --then,
// and presets is the answers file with the --set values laid over it.
struct Options {
  std::map<std::string, std::string> presets;
  std::string package = ".";
  std::string log_location;
  std::string lock_dir;
  std::string transcript;
  bool interactive = true;
  bool verbose = false;
  std::vector<std::vector<std::string>> programs;
};

// Variable names are stored upper-cased, so lookups ignore case; the unsigned char cast keeps
// toupper defined for bytes above 127.
std::string upper(const std::string& s) {
  std::string u = s;
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// One installation session: variables, the log location and the transcript.
class Session {
 public:
  // Presets are copied with upper-cased names. opt_ keeps a reference to o, so the Options must
  // outlive the Session; the transcript stays owned by the caller.
  Session(const Options& o, FILE* transcript)
      : opt_(o), log_location_(o.log_location), transcript_(transcript) {
    for (const auto& [k, v] : o.presets) vars_[upper(k)] = v;
  }
  ~Session() = default;
  // Copying is disabled because a copy would share lock_fd_, and both copies could close it.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Returns the program's exit code. vars_ and failed_ carry over between calls, so programs
  // joined by --then see each other's variables.
  int run(const std::vector<std::string>& argv);
  // A request of the program that the front end could not carry out.
  bool failed() const { return failed_; }

 private:
  // Sets failed_, which stays set for the rest of the session, so main turns a later exit code of
  // 0 into 3.
  void fail(const std::string& message) {
    fprintf(stderr, "frontend: %s\n", message.c_str());
    record("NOTE", "failed: " + message);
    failed_ = true;
  }
  // A file the program asked for that is not there: the next SYNC tells it.
  void fail_extraction(const std::string& message) {
    fail(message);
    // Only the first failure since the last SYNC is kept for the answer; later ones still set
    // failed_.
    if (unsynced_failure_.empty()) unsynced_failure_ = message;
  }
  void record(const char* kind, const std::string& text) {
    if (transcript_ == nullptr) return;
    std::string line;
    // Line breaks are written as \n and \r so that each transcript entry stays on one line: KIND,
    // a space, then the text.
    for (char c : text) {
      if (c == '\n') line += "\\n";
      else if (c == '\r') line += "\\r";
      else line += c;
    }
    fprintf(transcript_, "%s %s\n", kind, line.c_str());
    // Flushed at once so the transcript is complete up to the last entry even if the front end
    // dies.
    fflush(transcript_);
  }
  // The program reads one line per answer. The flush is needed because to is a pipe, and stdio
  // would otherwise hold the text back while the program waits for it.
  void answer(FILE* to, const std::string& text) {
    record("ANSWER", text);
    fprintf(to, "%s\n", text.c_str());
    fflush(to);
  }
  // Shows a message on a line of its own.
  void show(const std::string& text) {
    std::string line = text;
    if (line.empty() || line.back() != '\n') line += '\n';
    fputs(line.c_str(), stdout);
    fflush(stdout);
    // Everything shown is also gathered in log_, which write_log appends to the installation log
    // once the program ends.
    log_ += line;
  }
  // A missing variable reads as an empty string; has_var tells a missing variable apart from one
  // set to empty.
  std::string var(const std::string& name) const {
    auto it = vars_.find(upper(name));
    return it == vars_.end() ? std::string() : it->second;
  }
  bool has_var(const std::string& name) const { return vars_.count(upper(name)) != 0; }
  void set_var(const std::string& name, const std::string& value) { vars_[upper(name)] = value; }
  std::string prompt(const std::string& label, const std::string& def);
  void handle(const frontend::Tag& tag, FILE* to_program);
  void take_lock(const std::string& name);
  void extract(const std::string& src, const std::string& dest);
  void release_lock();
  void write_log();

  const Options& opt_;
  std::map<std::string, std::string> vars_;  // upper-cased names
  std::string log_location_;                 // Windows-style, as the program gives it
  std::string log_;                          // messages shown during this program
  std::string lock_name_;                    // lock held for the running program
  // -1 when no lock is held. Otherwise it is the descriptor whose flock is the lock, and closing
  // it releases the lock.
  int lock_fd_ = -1;
  FILE* transcript_ = nullptr;  // borrowed from main
  bool failed_ = false;
  std::string unsynced_failure_;  // the first failed extraction since the last SYNC
};

// Examples: "a/b" gives "a", "/a" gives "/", "a" gives ".". Both "/" and "." give themselves,
// which is how the walk up in unusable_directory stops.
std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Why a directory cannot hold new files (it or its nearest existing parent); empty
// when it can.
std::string unusable_directory(const std::string& dir) {
  std::string at = dir;
  struct stat st;
  // Walks up to the nearest existing path, since missing directories can be made later under a
  // writable parent; e.g. /srv/x/locks with only /srv present checks /srv.
  for (;;) {
    if (stat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT) return at + ": " + strerror(errno);
    std::string up = parent_of(at);
    // Reached "/" or "." without finding anything, so the path cannot exist.
    if (up == at) return at + ": " + strerror(ENOENT);
    at = up;
  }
  if (!S_ISDIR(st.st_mode)) return at + " is not a directory";
  if (access(at.c_str(), W_OK | X_OK) != 0) return at + ": " + strerror(errno);
  return "";
}

// Why a file cannot be appended to (made with its directories when missing); empty
// when it can.
std::string unwritable_file(const std::string& file) {
  struct stat st;
  // An existing file must not be a directory and must be writable. A missing one only needs a
  // usable parent directory.
  if (stat(file.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return file + " is a directory";
    if (access(file.c_str(), W_OK) != 0) return file + ": " + strerror(errno);
    return "";
  }
  // Any stat error other than ENOENT, such as EACCES on a parent, is reported as it is.
  if (errno != ENOENT) return file + ": " + strerror(errno);
  return unusable_directory(parent_of(file));
}

// Used both by main's early check and by take_lock, so both look at the same directory.
std::string lock_directory(const Options& o) {
  return o.lock_dir.empty() ? trelmon::platform::root_directory() + "/locks" : o.lock_dir;
}

std::string Session::prompt(const std::string& label, const std::string& def) {
  fprintf(stdout, "%s [%s]: ", label.c_str(), def.c_str());
  fflush(stdout);
  char line[4096];
  // End of input or an empty line gives def. Trailing CR and LF are stripped, so CRLF input yields
  // the bare value.
  if (fgets(line, sizeof(line), stdin) == nullptr) return def;
  std::string s = line;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s.empty() ? def : s;
}

void Session::take_lock(const std::string& name) {
  // Any lock already held is given up first, so a session holds at most one lock at a time.
  release_lock();
  std::string dir = lock_directory(opt_);
  std::string file = name;
  // Slashes and backslashes become underscores so that the name stays a single file in dir; e.g.
  // "Trelmon/Prod" locks dir/Trelmon_Prod.lock.
  for (char& c : file) {
    if (c == '/' || c == '\\') c = '_';
  }
  // The result is not checked here; if the directories cannot be made, the open below fails and
  // reports it.
  trelmon::platform::make_directories(dir);
  std::string path = dir + "/" + file + ".lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    fail("cannot take installation lock " + name + ": the lock directory " + dir +
         " cannot be used (" + path + ": " + strerror(errno) + ")");
    return;
  }
  // With LOCK_NB, a lock held by another process returns EWOULDBLOCK at once instead of waiting.
  // The lock lasts as long as fd stays open.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    lock_fd_ = fd;
    lock_name_ = name;
    record("NOTE", "lock " + name + " held");
    return;
  }
  int error = errno;
  close(fd);
  // A lock held elsewhere does not count as a failure. lock_name_ stays empty, so a later
  // GETLOCKFILE gives the program an empty value.
  if (error != EWOULDBLOCK) {
    fail("cannot take installation lock " + name + " (" + path + "): " + strerror(error));
    return;
  }
  record("NOTE", "lock " + name + " not obtained");
  fprintf(stderr, "frontend: installation lock %s is held elsewhere\n", name.c_str());
}

// Closing the descriptor drops the flock; with no lock held, this only clears the name.
void Session::release_lock() {
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
  lock_name_.clear();
}

// A packaged file name stays inside the package: relative, without "..".
bool inside_package(const std::string& native) {
  // Checks each slash-separated component, and only a component that is exactly ".." is refused;
  // so "a/..b" passes, while "a/../b" and ".." do not.
  if (native.empty() || native[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t end = native.find('/', start);
    if (native.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
      return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

void Session::extract(const std::string& src, const std::string& dest) {
  // A source with a drive letter, such as C:\x, gets an empty relative path, which inside_package
  // refuses.
  std::string relative = trelmon::platform::native_path(src);
  if (src.size() >= 2 && src[1] == ':') relative.clear();  // a drive is never inside
  if (!inside_package(relative)) {
    record("NOTE", "extract refused " + src + " -> " + dest);
    fail_extraction("refusing to extract " + src + ": not a file of the package");
    return;
  }
  // from is built under opt_.package from the relative path that was checked above.
  std::string from = opt_.package + "/" + relative;
  std::string to = trelmon::platform::native_path(dest);
  std::string content;
  // A directory gets its own message, rather than the errno of a failed read.
  if (trelmon::platform::is_directory(from)) {
    fail_extraction("cannot extract " + src + ": it is a directory in the package, not a file");
    return;
  }
  if (!trelmon::platform::read_file(from, content)) {
    fail_extraction("cannot extract " + src + ": " + from + ": " + strerror(errno));
    return;
  }
  // What an extraction that died left beside the file goes first.
  trelmon::platform::remove_stale_temporaries(to);
  size_t slash = to.find_last_of('/');
  // The && stops before writing when the directories cannot be made; directories are skipped when
  // to has no slash or lies directly in /. errno from the failing step goes into the message.
  bool ok = (slash == std::string::npos || slash == 0 ||
             trelmon::platform::make_directories(to.substr(0, slash))) &&
            trelmon::platform::write_file_atomically(to, content);
  if (!ok) {
    fail_extraction("cannot extract " + src + " to " + dest + ": " + strerror(errno));
    return;
  }
  record("NOTE", "extracted " + src + " -> " + dest);
}

// Handles one tag. Only GETVAR and SYNC write an answer, so the program reads one line after each
// of those and after no other tag.
void Session::handle(const frontend::Tag& tag, FILE* to_program) {
  const std::string& n = tag.name;
  auto attr = [&tag](const char* key) {
    auto it = tag.attrs.find(key);
    return it == tag.attrs.end() ? std::string() : it->second;
  };
  // Stray text (no tag name) is recorded and shown just as it came.
  if (n.empty()) {
    record("TEXT", tag.raw);
    show(tag.raw);
  } else if (n == "MESSAGE") {
    show(tag.text);
  } else if (n == "VERBOSEMESSAGE") {
    // Verbose text that is not shown still goes into the installation log.
    if (opt_.verbose) show(tag.text);
    else log_ += tag.text;
  } else if (n == "BEGIN") {
    show("== " + attr("title") + " ==\n");
  } else if (n == "GETVAR") {
    // An unknown variable is answered with an empty line.
    answer(to_program, var(tag.word));
  } else if (n == "SETVAR") {
    set_var(attr("var"), attr("value"));
  } else if (n == "INPUTDIR" || n == "INPUTCHOICE") {
    std::string v = attr("var");
    std::string def = attr("default");
    if (n == "INPUTCHOICE") {
      std::string choices = attr("choices");
      // The first entry of the colon-separated choices is the default; e.g. "yes:no" gives "yes",
      // and a list with no colon is taken whole.
      def = choices.substr(0, choices.find(':'));
    }
    // A preset answer is the default the user sees (or gets without a terminal).
    if (has_var(v) && !var(v).empty()) def = var(v);
    // A suggestion ("?DIR", as detect makes it) is offered as DIR.
    if (n == "INPUTDIR" && !def.empty() && def[0] == '?') def.erase(0, 1);
    // When not interactive, the default is stored without asking, so presets and defaults decide
    // every input.
    set_var(v, opt_.interactive ? prompt(attr("label"), def) : def);
  } else if (n == "EXTRACTFILE") {
    extract(attr("src"), attr("dest"));
  } else if (n == "SYNC") {
    // Every earlier request has been carried out by the time a tag is read; the
    // program learns whether one of them failed.
    std::string failure = unsynced_failure_;
    for (char& c : failure) {
      if (c == '\n' || c == '\r') c = ' ';  // an answer is one line
    }
    // E.g. "FAILED cannot extract a.dll: ..." after a missing file; the next SYNC answers OK
    // again, because the failure is cleared.
    answer(to_program, failure.empty() ? "OK" : "FAILED " + failure);
    unsynced_failure_.clear();
  } else if (n == "SETLOGFILE") {
    // An empty location keeps the current one. An unwritable one counts as a failure, but
    // log_location_ still changes, so write_log tries it at the end.
    if (!attr("location").empty()) {
      log_location_ = attr("location");
      std::string why = unwritable_file(trelmon::platform::native_path(log_location_));
      if (!why.empty()) fail("the installation log " + log_location_ + " cannot be written: " + why);
    }
  } else if (n == "GETLOGFILE") {
    // The variable defaults to logfile and holds the location as the program or --log gave it, not
    // the native path.
    set_var(attr("var").empty() ? "logfile" : attr("var"), log_location_);
  } else if (n == "JOURNAL") {
    log_ += "Journal: " + attr("file") + "\n";
  } else if (n == "SETLOCKFILE") {
    take_lock(attr("file"));
  } else if (n == "GETLOCKFILE") {
    // Empty when no lock is held, or when the last SETLOCKFILE found the lock held elsewhere.
    set_var(attr("var").empty() ? "lockfile" : attr("var"), lock_name_);
  } else {
    // Unknown tags are reported on stderr; nothing is written to the program.
    fprintf(stderr, "frontend: unknown tag %s\n", tag.raw.c_str());
  }
}

// Appends this program's messages once it has ended. Nothing is written when no location is known
// or nothing was gathered.
void Session::write_log() {
  if (log_location_.empty() || log_.empty()) return;
  std::string path = trelmon::platform::native_path(log_location_);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) trelmon::platform::make_directories(path.substr(0, slash));
  FILE* f = fopen(path.c_str(), "a");
  if (f == nullptr) {
    fail("cannot write the installation log " + log_location_ + ": " + strerror(errno));
    return;
  }
  // fclose is checked too, because buffered data that cannot be written only fails when it is
  // flushed at close.
  bool ok = fputs(log_.c_str(), f) >= 0;
  ok = fclose(f) == 0 && ok;
  if (!ok) fail("cannot write the installation log " + log_location_ + ": " + strerror(errno));
}

int Session::run(const std::vector<std::string>& argv) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps the program from inheriting the front end's pipe ends; dup2 clears the
  // flag on its copies. Without it, the program would hold the write end of its own input and
  // never see end of file.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    perror("frontend: pipe");
    return 127;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("frontend: fork");
    return 127;
  }
  if (pid == 0) {
    // stderr is left alone, so the program's own errors go straight to the front end's stderr.
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    std::vector<char*> args;
    std::string program = trelmon::platform::native_path(argv[0]);
    args.push_back(const_cast<char*>(program.c_str()));
    for (size_t i = 1; i < argv.size(); i++) args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);
    // execvp searches PATH when the name has no slash.
    execvp(args[0], args.data());
    fprintf(stderr, "frontend: cannot run %s: %s\n", argv[0].c_str(), strerror(errno));
    // _exit skips the atexit handlers and the stdio buffers that the child copied with fork.
    _exit(127);
  }
  // The parent closes its copies of the child's ends so that the read loop sees end of file once
  // the program exits.
  close(to_child[0]);
  close(from_child[1]);
  FILE* to_program = fdopen(to_child[1], "w");
  FILE* from_program = fdopen(from_child[0], "r");
  // log_ holds only this program's messages; variables and the failure flag carry over.
  log_.clear();
  frontend::Tag tag;
  // Each tag is handled before the next is read, which is why SYNC can speak for every earlier
  // request.
  while (frontend::read_tag(from_program, tag)) {
    if (!tag.name.empty()) record("TAG", tag.raw);
    handle(tag, to_program);
  }
  fclose(to_program);
  fclose(from_program);
  int status = 0;
  // Retried when a signal interrupts the wait, so that the child's real status is read.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The lock is the program's: it goes when the program ends.
  release_lock();
  write_log();
  // A program killed by a signal gives 128 plus the signal number, e.g. 137 for SIGKILL.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  record("EXIT", std::to_string(code));
  return code;
}

// Reads VAR=VALUE lines (blank lines and # comments skipped); empty when done, else
// what is wrong with the file.
std::string read_answers(const std::string& file, std::map<std::string, std::string>& vars) {
  std::string native = trelmon::platform::native_path(file);
  if (trelmon::platform::is_directory(native)) return "it is a directory";
  std::string content;
  if (!trelmon::platform::read_file(native, content)) return strerror(errno);
  // Values end up written with %s, so a NUL byte would cut them short; such a file is refused
  // outright.
  if (content.find('\0') != std::string::npos) return "it is not a text file (it holds NUL bytes)";
  std::istringstream in(content);
  std::string line;
  for (int number = 1; std::getline(in, line); number++) {
    // A trailing CR is dropped so that CRLF files read the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    size_t eq = line.find('=');
    // Leading blanks are skipped before the name, but the value is everything after the first '=',
    // spaces included; e.g. "  Dir = x" sets "DIR " to " x". An empty name is refused.
    if (eq == std::string::npos || eq == start)
      return "line " + std::to_string(number) + " is not VAR=VALUE: " + line;
    vars[upper(line.substr(start, eq - start))] = line.substr(eq + 1);
  }
  return "";
}

int usage_error(const std::string& what) {
  fprintf(stderr, "frontend: %s\n%s", what.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  // Prompting is on by default only when stdin is a terminal. --interactive and --non-interactive
  // override this, and the last one given wins.
  opt.interactive = isatty(0) != 0;
  std::map<std::string, std::string> answers;
  std::map<std::string, std::string> sets;
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it; returns false when the
    // option is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      return trelmon::tools::print_version("frontend");
    } else if (a == "--set") {
      if (!value(v) || v.find('=') == std::string::npos) return usage_error("--set needs VAR=VALUE");
      // An answer is one line: a line break would put the program's answers out of step.
      if (v.find_first_of("\r\n") != std::string::npos)
        return usage_error("--set values cannot contain line breaks");
      // The name ends at the first '=', so --set dir=a=b sets DIR to "a=b".
      sets[upper(v.substr(0, v.find('=')))] = v.substr(v.find('=') + 1);
    } else if (a == "--answers") {
      if (!value(v)) return usage_error("--answers needs a file");
      std::string why = read_answers(v, answers);
      if (!why.empty()) {
        fprintf(stderr, "frontend: cannot use answer file %s: %s\n", v.c_str(), why.c_str());
        return 2;
      }
    } else if (a == "--package") {
      if (!value(opt.package)) return usage_error("--package needs a directory");
    } else if (a == "--log") {
      if (!value(opt.log_location)) return usage_error("--log needs a file");
    } else if (a == "--lock-dir") {
      if (!value(opt.lock_dir)) return usage_error("--lock-dir needs a directory");
    } else if (a == "--transcript") {
      if (!value(opt.transcript)) return usage_error("--transcript needs a file");
    } else if (a == "--non-interactive") {
      opt.interactive = false;
    } else if (a == "--interactive") {
      opt.interactive = true;
    } else if (a == "--verbose") {
      opt.verbose = true;
    } else if (a == "--") {
      // "--" ends the options, so a program whose name starts with '-' can follow.
      i++;
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error("unknown option " + a);
    } else {
      // The first argument that is not an option, including a lone "-", begins the first program.
      break;
    }
  }
  // The answers file goes in first, whatever the order of --answers and --set.
  opt.presets = answers;
  for (const auto& [k, val] : sets) opt.presets[k] = val;  // the command line wins
  // Each --then opens a new program. A --then first or last, or two in a row, leaves an empty
  // entry that the check below rejects, as does no program at all.
  opt.programs.emplace_back();
  for (; i < argc; i++) {
    if (strcmp(argv[i], "--then") == 0) opt.programs.emplace_back();
    else opt.programs.back().push_back(argv[i]);
  }
  for (const auto& p : opt.programs) {
    if (p.empty()) return usage_error("missing program");
  }
  // What the front end will need is checked before any program starts.
  if (!opt.log_location.empty()) {
    std::string why = unwritable_file(trelmon::platform::native_path(opt.log_location));
    if (!why.empty()) {
      fprintf(stderr, "frontend: the installation log %s cannot be written: %s\n",
              opt.log_location.c_str(), why.c_str());
      return 2;
    }
  }
  // The lock directory is checked even if no program asks for a lock.
  std::string why = unusable_directory(lock_directory(opt));
  if (!why.empty()) {
    fprintf(stderr, "frontend: the lock directory %s cannot be used: %s\n",
            lock_directory(opt).c_str(), why.c_str());
    return 2;
  }
  FILE* transcript = nullptr;
  if (!opt.transcript.empty()) {
    // The transcript is truncated at each start.
    transcript = fopen(opt.transcript.c_str(), "w");
    if (transcript == nullptr) {
      fprintf(stderr, "frontend: cannot open the transcript %s: %s\n", opt.transcript.c_str(),
              strerror(errno));
      return 2;
    }
  }
  // A program that stops reading must not kill the front end.
  signal(SIGPIPE, SIG_IGN);
  int code = 0;
  {
    // One Session serves every program, so later programs see earlier variables. The block ends
    // the Session before the transcript it borrows is closed.
    Session session(opt, transcript);
    for (const auto& p : opt.programs) {
      code = session.run(p);
      // A program that succeeded while one of its requests failed becomes 3; the first non-zero
      // code stops the chain.
      if (code == 0 && session.failed()) code = 3;
      if (code != 0) break;
    }
  }
  // A failed close can mean the transcript was not fully written. This turns success into 3 but
  // keeps a program's own failing code.
  if (transcript != nullptr && fclose(transcript) != 0) {
    fprintf(stderr, "frontend: cannot write the transcript %s: %s\n", opt.transcript.c_str(),
            strerror(errno));
    if (code == 0) code = 3;
  }
  return code;
}
