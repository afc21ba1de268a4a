// Host names, ids and clocks.
#include "platform/host.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/root.h"

namespace trelmon::platform {

namespace {

// The kernel's host name, which may carry domain parts on some machines. No resolver
// is asked: a lookup could block for seconds on a host without a name server.
bool machine_dns_name(std::string& name) {
  // gethostname gets one byte less than the zero-filled buffer, so even a truncated name stays
  // terminated; an empty name fails.
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return false;
  name = buffer;
  return true;
}

}  // namespace

// The variable named by kHostNameEnvironmentVariable overrides the machine's name; when it is set
// but empty, the lookup fails rather than falling back.
bool dns_host_name(std::string& name) {
  const char* forced = std::getenv(kHostNameEnvironmentVariable);
  if (forced != nullptr) {
    if (forced[0] == '\0') return false;
    name = forced;
    return true;
  }
  return machine_dns_name(name);
}

bool short_host_name(std::string& name) {
  if (!dns_host_name(name)) return false;
  // Keeps what comes before the first dot: "build.lan" gives "build", and a name without a dot
  // stays whole.
  name = name.substr(0, name.find('.'));
  return true;
}

uint32_t process_id() { return static_cast<uint32_t>(::getpid()); }

uint32_t thread_id() {
  // thread_local makes the system call once per thread and reuses that id afterwards.
  thread_local uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

LocalTime local_time_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm parts{};
  time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &parts);
  // tm_year counts from 1900 and tm_mon from 0; the milliseconds come from the nanoseconds, e.g.
  // 123456789 ns gives 123.
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                   parts.tm_min,         parts.tm_sec,     static_cast<int>(now.tv_nsec / 1000000)};
}

uint64_t system_time_100ns() {
  // 1601-01-01 lies 11,644,473,600 seconds before 1970-01-01.
  constexpr uint64_t kEpochDifference100ns = 11644473600ULL * 10000000ULL;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // tv_sec 0 with tv_nsec 150 gives 116444736000000000 + 0 + 1 = 116444736000000001.
  return kEpochDifference100ns + static_cast<uint64_t>(now.tv_sec) * 10000000ULL +
         static_cast<uint64_t>(now.tv_nsec) / 100;
}

void unix_time_now(int64_t& seconds, int32_t& milliseconds) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  seconds = now.tv_sec;
  milliseconds = static_cast<int32_t>(now.tv_nsec / 1000000);
}

std::string system_directory() { return root_directory() + "/system32"; }

// Only the exact value "9x" selects OsFamily::old; unset or any other value gives nt.
OsFamily os_family() {
  const char* forced = std::getenv(kOsFamilyEnvironmentVariable);
  return (forced != nullptr && std::strcmp(forced, "9x") == 0) ? OsFamily::old : OsFamily::nt;
}

}  // namespace trelmon::platform
