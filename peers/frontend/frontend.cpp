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
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "tags.h"

namespace {

const char kUsage[] =
    "Usage: frontend [OPTIONS] PROGRAM [ARGUMENTS...] [--then PROGRAM [ARGUMENTS...]]...\n"
    "Runs an installer program with pipes and answers its tags; programs joined by --then\n"
    "run one after the other and share the variables. The exit code is the program's\n"
    "(the first one that fails, or the last).\n"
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
    "  --help               show this text\n";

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

std::string upper(const std::string& s) {
  std::string u = s;
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// One installation session: variables, the log location and the transcript.
class Session {
 public:
  explicit Session(const Options& o) : opt_(o), log_location_(o.log_location) {
    for (const auto& [k, v] : o.presets) vars_[upper(k)] = v;
    if (!o.transcript.empty()) transcript_ = fopen(o.transcript.c_str(), "w");
  }
  ~Session() {
    if (transcript_ != nullptr) fclose(transcript_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int run(const std::vector<std::string>& argv);

 private:
  void record(const char* kind, const std::string& text) {
    if (transcript_ == nullptr) return;
    std::string line;
    for (char c : text) {
      if (c == '\n') line += "\\n";
      else if (c == '\r') line += "\\r";
      else line += c;
    }
    fprintf(transcript_, "%s %s\n", kind, line.c_str());
    fflush(transcript_);
  }
  void answer(FILE* to, const std::string& text) {
    record("ANSWER", text);
    fprintf(to, "%s\n", text.c_str());
    fflush(to);
  }
  void show(const std::string& text) {
    fputs(text.c_str(), stdout);
    fflush(stdout);
    log_ += text;
  }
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
  int lock_fd_ = -1;
  FILE* transcript_ = nullptr;
};

std::string Session::prompt(const std::string& label, const std::string& def) {
  fprintf(stdout, "%s [%s]: ", label.c_str(), def.c_str());
  fflush(stdout);
  char line[4096];
  if (fgets(line, sizeof(line), stdin) == nullptr) return def;
  std::string s = line;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s.empty() ? def : s;
}

void Session::take_lock(const std::string& name) {
  release_lock();
  std::string dir = opt_.lock_dir.empty() ? trelmon::platform::root_directory() + "/locks"
                                          : opt_.lock_dir;
  std::string file = name;
  for (char& c : file) {
    if (c == '/' || c == '\\') c = '_';
  }
  trelmon::platform::make_directories(dir);
  int fd = open((dir + "/" + file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
    lock_fd_ = fd;
    lock_name_ = name;
    record("NOTE", "lock " + name + " held");
    return;
  }
  if (fd >= 0) close(fd);
  record("NOTE", "lock " + name + " not obtained");
  fprintf(stderr, "frontend: installation lock %s is held elsewhere\n", name.c_str());
}

void Session::release_lock() {
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
  lock_name_.clear();
}

// A packaged file name stays inside the package: relative, without "..".
bool inside_package(const std::string& native) {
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
  std::string relative = trelmon::platform::native_path(src);
  if (src.size() >= 2 && src[1] == ':') relative.clear();  // a drive is never inside
  if (!inside_package(relative)) {
    record("NOTE", "extract refused " + src + " -> " + dest);
    fprintf(stderr, "frontend: refusing to extract %s: not a file of the package\n", src.c_str());
    return;
  }
  std::string from = opt_.package + "/" + relative;
  std::string to = trelmon::platform::native_path(dest);
  std::string content;
  size_t slash = to.find_last_of('/');
  bool ok = trelmon::platform::read_file(from, content) &&
            (slash == std::string::npos || slash == 0 ||
             trelmon::platform::make_directories(to.substr(0, slash)));
  if (ok) {
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << content;
    ok = static_cast<bool>(out.flush());
  }
  record("NOTE", (ok ? "extracted " : "extract failed ") + src + " -> " + dest);
  if (!ok) fprintf(stderr, "frontend: cannot extract %s to %s\n", src.c_str(), dest.c_str());
}

void Session::handle(const frontend::Tag& tag, FILE* to_program) {
  const std::string& n = tag.name;
  auto attr = [&tag](const char* key) {
    auto it = tag.attrs.find(key);
    return it == tag.attrs.end() ? std::string() : it->second;
  };
  if (n.empty()) {
    record("TEXT", tag.raw);
    show(tag.raw);
  } else if (n == "MESSAGE") {
    show(tag.text);
  } else if (n == "VERBOSEMESSAGE") {
    if (opt_.verbose) show(tag.text);
    else log_ += tag.text;
  } else if (n == "BEGIN") {
    show("== " + attr("title") + " ==\n");
  } else if (n == "GETVAR") {
    answer(to_program, var(tag.word));
  } else if (n == "SETVAR") {
    set_var(attr("var"), attr("value"));
  } else if (n == "INPUTDIR" || n == "INPUTCHOICE") {
    std::string v = attr("var");
    std::string def = attr("default");
    if (n == "INPUTCHOICE") {
      std::string choices = attr("choices");
      def = choices.substr(0, choices.find(':'));
    }
    // A preset answer is the default the user sees (or gets without a terminal).
    if (has_var(v) && !var(v).empty()) def = var(v);
    set_var(v, opt_.interactive ? prompt(attr("label"), def) : def);
  } else if (n == "EXTRACTFILE") {
    extract(attr("src"), attr("dest"));
  } else if (n == "SYNC") {
    // Every earlier request has been carried out by the time a tag is read.
    answer(to_program, "OK");
  } else if (n == "SETLOGFILE") {
    if (!attr("location").empty()) log_location_ = attr("location");
  } else if (n == "GETLOGFILE") {
    set_var(attr("var").empty() ? "logfile" : attr("var"), log_location_);
  } else if (n == "JOURNAL") {
    log_ += "Journal: " + attr("file") + "\n";
  } else if (n == "SETLOCKFILE") {
    take_lock(attr("file"));
  } else if (n == "GETLOCKFILE") {
    set_var(attr("var").empty() ? "lockfile" : attr("var"), lock_name_);
  } else {
    fprintf(stderr, "frontend: unknown tag %s\n", tag.raw.c_str());
  }
}

void Session::write_log() {
  if (log_location_.empty() || log_.empty()) return;
  std::string path = trelmon::platform::native_path(log_location_);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) trelmon::platform::make_directories(path.substr(0, slash));
  FILE* f = fopen(path.c_str(), "a");
  if (f == nullptr) {
    fprintf(stderr, "frontend: cannot write the installation log %s\n", log_location_.c_str());
    return;
  }
  fputs(log_.c_str(), f);
  fclose(f);
}

int Session::run(const std::vector<std::string>& argv) {
  int to_child[2];
  int from_child[2];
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
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    std::vector<char*> args;
    std::string program = trelmon::platform::native_path(argv[0]);
    args.push_back(const_cast<char*>(program.c_str()));
    for (size_t i = 1; i < argv.size(); i++) args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    fprintf(stderr, "frontend: cannot run %s: %s\n", argv[0].c_str(), strerror(errno));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  FILE* to_program = fdopen(to_child[1], "w");
  FILE* from_program = fdopen(from_child[0], "r");
  log_.clear();
  frontend::Tag tag;
  while (frontend::read_tag(from_program, tag)) {
    if (!tag.name.empty()) record("TAG", tag.raw);
    handle(tag, to_program);
  }
  fclose(to_program);
  fclose(from_program);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The lock is the program's: it goes when the program ends.
  release_lock();
  write_log();
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  record("EXIT", std::to_string(code));
  return code;
}

bool read_answers(const std::string& file, std::map<std::string, std::string>& vars) {
  std::ifstream in(trelmon::platform::native_path(file));
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    vars[upper(line.substr(start, eq - start))] = line.substr(eq + 1);
  }
  return true;
}

int usage_error(const std::string& what) {
  fprintf(stderr, "frontend: %s\n%s", what.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  opt.interactive = isatty(0) != 0;
  std::map<std::string, std::string> answers;
  std::map<std::string, std::string> sets;
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--set") {
      if (!value(v) || v.find('=') == std::string::npos) return usage_error("--set needs VAR=VALUE");
      // An answer is one line: a line break would put the program's answers out of step.
      if (v.find_first_of("\r\n") != std::string::npos)
        return usage_error("--set values cannot contain line breaks");
      sets[upper(v.substr(0, v.find('=')))] = v.substr(v.find('=') + 1);
    } else if (a == "--answers") {
      if (!value(v)) return usage_error("--answers needs a file");
      if (!read_answers(v, answers)) {
        fprintf(stderr, "frontend: cannot read answer file %s\n", v.c_str());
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
      i++;
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error("unknown option " + a);
    } else {
      break;
    }
  }
  opt.presets = answers;
  for (const auto& [k, val] : sets) opt.presets[k] = val;  // the command line wins
  opt.programs.emplace_back();
  for (; i < argc; i++) {
    if (strcmp(argv[i], "--then") == 0) opt.programs.emplace_back();
    else opt.programs.back().push_back(argv[i]);
  }
  for (const auto& p : opt.programs) {
    if (p.empty()) return usage_error("missing program");
  }
  // A program that stops reading must not kill the front end.
  signal(SIGPIPE, SIG_IGN);
  Session session(opt);
  int code = 0;
  for (const auto& p : opt.programs) {
    code = session.run(p);
    if (code != 0) break;
  }
  return code;
}
