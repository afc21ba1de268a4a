// A PostgreSQL server for one test or benchmark: a fresh cluster in a temporary
// directory, run as an unprivileged user (the server refuses root) on a free loopback
// port, and gone when the object is: stopped at once in the destructor, and killed by
// the kernel should the test process itself die (the parent-death signal).
#pragma once
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"

namespace trelmon::testing {

class PgServer {
 public:
  PgServer() = default;
  ~PgServer() {
    stop();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // Creates the cluster and starts the server; false, with why(), when it cannot.
  bool start() {
    if (!findBinaries() || !pickUser() || !makeDir()) return false;
    if (runAsUser({bin_ + "/initdb", "-D", dir_ + "/data", "-A", "trust", "-U", "postgres", "-E", "UTF8",
                   "--locale=C", "--no-sync"}, true) != 0) {
      return fail("initdb failed; see " + dir_ + "/server.log");
    }
    for (int attempt = 0; attempt < 3; ++attempt) {  // a port may be taken between pick and bind
      port_ = freeLoopbackPort();
      if (launch()) return true;
    }
    return false;
  }

  // Stops the server at once (immediate shutdown) and waits for it; harmless twice.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGQUIT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // A server setting ("name=value") beside those start() gives, for a server started after.
  void setting(const std::string& nameValue) { settings_.push_back(nameValue); }

  int port() const { return port_; }
  const std::string& why() const { return why_; }
  // The connection URI of database db (created by createDatabase).
  std::string uri(const std::string& db = "tt") const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + db;
  }
  bool createDatabase(const std::string& db) { return exec("CREATE DATABASE " + db, "postgres"); }

  // Runs sql in db; false, with why(), when it fails.
  bool exec(const std::string& sql, const std::string& db = "tt") {
    std::string ignored;
    return query(sql, ignored, db);
  }
  // Runs sql in db and keeps the first column of its first row (text) in value.
  bool query(const std::string& sql, std::string& value, const std::string& db = "tt") {
    PGconn* c = PQconnectdb(uri(db).c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (!ok) why_ = PQerrorMessage(c);
    if (ok) {
      PGresult* r = PQexec(c, sql.c_str());
      ExecStatusType st = PQresultStatus(r);
      ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
      if (!ok) why_ = PQresultErrorMessage(r);
      value = ok && PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
      PQclear(r);
    }
    PQfinish(c);
    return ok;
  }

 private:
  bool fail(const std::string& why) {
    why_ = why;
    return false;
  }

  // The newest server of the distribution (/usr/lib/postgresql/<version>/bin), unless
  // TRELMON_PG_BINDIR names one.
  bool findBinaries() {
    if (const char* dir = ::getenv("TRELMON_PG_BINDIR")) {
      bin_ = dir;
    } else {
      int best = -1;
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::stoi(name) > best && std::filesystem::exists(entry.path() / "bin/postgres")) {
          best = std::stoi(name);
          bin_ = (entry.path() / "bin").string();
        }
      }
    }
    if (bin_.empty() || ::access((bin_ + "/postgres").c_str(), X_OK) != 0 ||
        ::access((bin_ + "/initdb").c_str(), X_OK) != 0) {
      return fail("no PostgreSQL server found (install the distribution's postgresql, or set TRELMON_PG_BINDIR)");
    }
    return true;
  }

  // Root runs the server as "nobody", or as a system user made for it when the
  // machine has no such user; anyone else runs it as themselves.
  bool pickUser() {
    if (::geteuid() != 0) {
      uid_ = ::geteuid();
      gid_ = ::getegid();
      return true;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      for (const char* name : {"nobody", "trelmon-pg"}) {
        if (const passwd* pw = ::getpwnam(name)) {
          uid_ = pw->pw_uid;
          gid_ = pw->pw_gid;
          return true;
        }
      }
      if (attempt == 0 && std::system("useradd --system --no-create-home --shell /usr/sbin/nologin trelmon-pg "
                                      ">/dev/null 2>&1") != 0) {
        break;
      }
    }
    return fail("no unprivileged user to run PostgreSQL as (nobody, trelmon-pg)");
  }

  bool makeDir() {
    char pattern[] = "/tmp/trelmon-pg-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) return fail("cannot make a temporary directory");
    dir_ = made;
    if (::chown(dir_.c_str(), uid_, gid_) != 0) return fail("cannot hand " + dir_ + " to the server's user");
    return true;
  }

  // Starts argv as the server's user, output into server.log. With wait, returns the
  // exit code (-1 when it did not exit normally); otherwise the child's pid.
  int runAsUser(const std::vector<std::string>& argv, bool wait) {
    // Everything the child needs is made before the fork: it may only make system calls.
    std::string log = dir_ + "/server.log";
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
      }
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)) {
        ::_exit(126);
      }
      // After the change of user, which would clear it: the server dies with the test.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (pid < 0) return -1;
    if (!wait) return pid;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Starts the server on port_ and waits until it takes connections.
  bool launch() {
    std::string p = std::to_string(port_);
    std::vector<std::string> argv = {bin_ + "/postgres", "-D", dir_ + "/data", "-p", p,
                                     "-c", "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=" + dir_,
                                     "-c", "fsync=off", "-c", "full_page_writes=off", "-c", "shared_buffers=32MB",
                                     "-c", "max_connections=40"};
    for (const std::string& s : settings_) argv.insert(argv.end(), {"-c", s});
    pid_ = runAsUser(argv, false);
    if (pid_ <= 0) return fail("cannot start postgres");
    std::string ping = "host=127.0.0.1 port=" + p + " dbname=postgres user=postgres connect_timeout=2";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (PQping(ping.c_str()) == PQPING_OK) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return fail("postgres ended at start; see " + dir_ + "/server.log");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return fail("postgres did not take connections within 60 s; see " + dir_ + "/server.log");
  }

  std::string bin_;
  std::string dir_;
  std::string why_;
  std::vector<std::string> settings_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace trelmon::testing
