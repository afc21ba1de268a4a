// The service manager over the registry and real processes.
//
// Under <root>/services, per service (file names from the folded service name):
//   <enc>.lock    flock'ed around every look at or change of the record
//   <enc>.state   "pid start-time stopping" of the process last started
//   <enc>.ready   "pid start-time" written by that process once it runs
// The start time (/proc/<pid>/stat, field 22) tells the recorded process from a
// later one that reuses its pid.
#include "platform/services.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "names_internal.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/root.h"

namespace trelmon::platform {

namespace {

struct Record {
  long pid = 0;
  unsigned long long start = 0;
  int stopping = 0;
};

std::string services_directory() { return root_directory() + "/services"; }

bool access_denied(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// State letter and start time of a process; false when it does not exist.
bool process_stat(long pid, char* state, unsigned long long* start) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  std::string text;
  if (!read_file(path, text)) return false;
  size_t close = text.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return false;
  char s = 0;
  unsigned long long t = 0;
  // After ")": state (field 3), then fields 4..21, then starttime (field 22).
  if (std::sscanf(text.c_str() + close + 1,
                  " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &s, &t) != 2) {
    return false;
  }
  *state = s;
  *start = t;
  return true;
}

bool record_alive(const Record& r) {
  char state;
  unsigned long long start;
  if (r.pid <= 0 || !process_stat(r.pid, &state, &start) || start != r.start) return false;
  if (state == 'Z' || state == 'X') {
    int status;
    ::waitpid(static_cast<pid_t>(r.pid), &status, WNOHANG);  // our own child: reap it
    return false;
  }
  return true;
}

bool read_record(const std::string& path, Record& r) {
  std::string text;
  if (!read_file(path, text)) return false;
  return std::sscanf(text.c_str(), "%ld %llu %d", &r.pid, &r.start, &r.stopping) >= 2;
}

bool write_record(const std::string& path, const Record& r) {
  char text[96];
  std::snprintf(text, sizeof text, "%ld %llu %d\n", r.pid, r.start, r.stopping);
  return write_file_atomically(path, text);
}

// The service's files and its lock, held for the guard's life.
class ServiceFiles {
 public:
  explicit ServiceFiles(const std::string& name) {
    std::string encoded = internal::encode_name(name, true);
    if (name.empty() || encoded.empty()) {
      result_ = kServiceDoesNotExist;
      return;
    }
    base_ = services_directory() + "/" + encoded;
    if (!make_directories(services_directory())) {
      result_ = kServiceAccessDenied;
      return;
    }
    fd_ = ::open((base_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      result_ = access_denied(errno) ? kServiceAccessDenied : kServiceDoesNotExist;
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~ServiceFiles() {
    if (fd_ >= 0) ::close(fd_);
  }
  ServiceFiles(const ServiceFiles&) = delete;
  ServiceFiles& operator=(const ServiceFiles&) = delete;

  long result() const { return result_; }
  std::string state_path() const { return base_ + ".state"; }
  std::string ready_path() const { return base_ + ".ready"; }

  // The state, dropping the record of a process that is gone.
  ServiceState state(Record* live) {
    Record r;
    if (!read_record(state_path(), r) || !record_alive(r)) {
      delete_file(state_path());
      delete_file(ready_path());
      return ServiceState::stopped;
    }
    if (live != nullptr) *live = r;
    if (r.stopping != 0) return ServiceState::stop_pending;
    Record ready;
    if (read_record(ready_path(), ready) && ready.pid == r.pid && ready.start == r.start) {
      return ServiceState::running;
    }
    return ServiceState::start_pending;
  }

 private:
  std::string base_;
  int fd_ = -1;
  long result_ = kServiceOk;
};

std::string service_key(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

// 0 when the service is registered; its ImagePath into image when asked.
long registered(const std::string& name, std::string* image) {
  if (name.empty() || name.find('\\') != std::string::npos) return kServiceDoesNotExist;
  RegistryKey* key = nullptr;
  long rc = registry_open_key(nullptr, service_key(name), RegistryAccess::read, &key);
  if (rc == kRegistryAccessDenied) return kServiceAccessDenied;
  if (rc != kRegistryOk) return kServiceDoesNotExist;
  if (image != nullptr) {
    rc = registry_query_string(key, "ImagePath", *image);
    if (rc != kRegistryOk) rc = rc == kRegistryAccessDenied ? kServiceAccessDenied : kServiceFileNotFound;
  }
  registry_close_key(key);
  return rc;
}

}  // namespace

long service_manager_check(ServiceAccess access) {
  const std::string dir = services_directory();
  if (!make_directories(dir)) return kServiceAccessDenied;
  int mode = access == ServiceAccess::all ? (R_OK | W_OK | X_OK) : (R_OK | X_OK);
  return ::access(dir.c_str(), mode) == 0 ? kServiceOk : kServiceAccessDenied;
}

long service_install(const std::string& name, const std::string& image_path) {
  long rc = registered(name, nullptr);
  if (rc == kServiceOk) return kServiceExists;
  if (rc == kServiceAccessDenied) return rc;
  if (name.empty() || name.find('\\') != std::string::npos) return kRegistryInvalidParameter;
  // A name the registry holds but the service's own files cannot would install a
  // service that every later call reports as not existing.
  if (internal::encode_name(name, true).empty()) return kRegistryInvalidParameter;
  RegistryKey* key = nullptr;
  rc = registry_create_key(nullptr, service_key(name), &key);
  if (rc != kRegistryOk) return rc;
  rc = registry_set_string(key, "ImagePath", image_path, kRegExpandString);
  registry_close_key(key);
  return rc;
}

long service_remove(const std::string& name) {
  long rc = registered(name, nullptr);
  if (rc != kServiceOk) return rc;
  ServiceFiles files(name);
  if (files.result() != kServiceOk) return files.result();
  if (files.state(nullptr) != ServiceState::stopped) return kServiceAlreadyRunning;
  rc = registry_delete_tree(nullptr, service_key(name));
  return rc == kRegistryOk ? kServiceOk : rc;
}

long service_query(const std::string& name, ServiceState* state) {
  long rc = registered(name, nullptr);
  if (rc != kServiceOk) return rc;
  ServiceFiles files(name);
  if (files.result() != kServiceOk) return files.result();
  ServiceState s = files.state(nullptr);
  if (state != nullptr) *state = s;
  return kServiceOk;
}

long service_start(const std::string& name) {
  std::string image;
  long rc = registered(name, &image);
  if (rc != kServiceOk) return rc;
  ServiceFiles files(name);
  if (files.result() != kServiceOk) return files.result();
  if (files.state(nullptr) != ServiceState::stopped) return kServiceAlreadyRunning;

  ProcessOptions options;
  options.working_directory = system_directory();
  options.inherit_std_handles = false;
  options.own_process_group = true;
  options.environment.push_back(std::string(kServiceNameEnvironmentVariable) + "=" + name);
  if (!make_directories(options.working_directory)) return kServiceAccessDenied;
  int pid = 0;
  rc = process_start(image, options, &pid);
  if (rc != kProcessOk) return rc;
  Record r;
  r.pid = pid;
  char state;
  // The child is ours and not yet reaped, so its stat is there to read.
  if (!process_stat(pid, &state, &r.start) || !write_record(files.state_path(), r)) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    return kServiceAccessDenied;
  }
  return kServiceOk;
}

long service_stop(const std::string& name) {
  long rc = registered(name, nullptr);
  if (rc != kServiceOk) return rc;
  ServiceFiles files(name);
  if (files.result() != kServiceOk) return files.result();
  Record r;
  ServiceState s = files.state(&r);
  if (s == ServiceState::stopped) return kServiceNotActive;
  if (s == ServiceState::stop_pending) return kServiceCannotAcceptControl;
  r.stopping = 1;
  if (!write_record(files.state_path(), r)) return kServiceAccessDenied;
  // The whole group, so helpers the service started go with it.
  if (::kill(-static_cast<pid_t>(r.pid), SIGTERM) != 0) {
    if (errno == EPERM || ::kill(static_cast<pid_t>(r.pid), SIGTERM) != 0) {
      return access_denied(errno) ? kServiceAccessDenied : kServiceNotActive;
    }
  }
  return kServiceOk;
}

bool service_report_running() {
  const char* name = std::getenv(kServiceNameEnvironmentVariable);
  if (name == nullptr || name[0] == '\0') return false;
  std::string encoded = internal::encode_name(name, true);
  if (encoded.empty()) return false;
  Record me;
  me.pid = static_cast<long>(::getpid());
  char state;
  if (!process_stat(me.pid, &state, &me.start)) return false;
  return write_record(services_directory() + "/" + encoded + ".ready", me);
}

}  // namespace trelmon::platform
