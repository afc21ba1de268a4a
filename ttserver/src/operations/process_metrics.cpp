// process_* from getrusage, getrlimit and /proc (Linux), read at each scrape.
#include "operations/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#ifndef TRELMON_REVISION
// Used when the build does not define a revision; it is pasted into the string literal of
// trelmon_build_info.
#define TRELMON_REVISION "unknown"
#endif

namespace trelmon::tt {

namespace {

// Each call adds HELP, TYPE and one sample line. %.17g prints enough digits to read the same
// double back, and 64 chars hold any such number.
void gauge(std::string& out, const char* name, const char* type, const char* help, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " + text + "\n";
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // tv_usec is in microseconds: 2 s and 500000 µs give 2.5.
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// /proc/self/statm: sizes in pages; the first is the virtual size, the second the resident.
std::optional<std::pair<double, double>> memoryBytes() {
  std::ifstream in("/proc/self/statm");
  unsigned long long virtualPages = 0, residentPages = 0;
  // A missing or unreadable file yields nullopt, so both memory figures are left out.
  if (!(in >> virtualPages >> residentPages)) return std::nullopt;
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Pages times the page size: 1000 resident pages of 4096 bytes give 4096000 bytes.
  return std::make_pair(static_cast<double>(virtualPages) * page, static_cast<double>(residentPages) * page);
}

std::optional<double> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  // Descriptor names are numbers, so skipping names that start with '.' drops only "." and "..".
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  ::closedir(dir);
  // opendir holds a descriptor of its own, which shows up in the listing while it is open.
  return n - 1;  // the directory's own descriptor
}

// The 22nd field of /proc/self/stat (clock ticks after boot) and the boot time in
// /proc/stat. The command name (field 2) may hold spaces: fields are counted after its ')'.
std::optional<double> startTime() {
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The last ')' is taken because the command name may itself contain ')'; close + 2 skips ") " to
  // reach field 3.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Fields are counted from 3; only the 22nd is used, and a shorter line ends the loop with
  // nullopt.
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number < 22) continue;
    std::ifstream system("/proc/stat");
    std::string line;
    while (std::getline(system, line)) {
      if (line.compare(0, 6, "btime ") != 0) continue;
      const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
      // starttime is in clock ticks after boot: with btime 1000000 and 500 ticks at 100 per second
      // the result is 1000005.
      return std::stod(line.substr(6)) + std::stod(field) / ticks;
    }
  }
  return std::nullopt;
}

}  // namespace

void appendProcessMetrics(std::string& out) {
  gauge(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", cpuSeconds());
  if (auto memory = memoryBytes()) {
    gauge(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", memory->first);
    gauge(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", memory->second);
  }
  if (auto fds = openDescriptors()) gauge(out, "process_open_fds", "gauge", "Number of open file descriptors.", *fds);
  rlimit limit{};
  // An unlimited RLIMIT_NOFILE has no finite number to show, so the metric is left out.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    gauge(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
          static_cast<double>(limit.rlim_cur));
  if (auto start = startTime())
    gauge(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
          *start);
  // The value is always 1; the labels carry what was built, with __VERSION__ the compiler's own
  // version string.
  out += "# HELP trelmon_build_info What ttserver was built from: the source revision its build was configured at, and the compiler.\n"
         "# TYPE trelmon_build_info gauge\n"
         "trelmon_build_info{revision=\"" TRELMON_REVISION "\",compiler=\"" __VERSION__ "\"} 1\n";
}

}  // namespace trelmon::tt
