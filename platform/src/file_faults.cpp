// Fault injection for the file functions: the Nth operation fails or kills.
#include "platform/file_faults.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace trelmon::platform {

namespace {

// counted numbers every checked operation since the last arm, starting at 1; fault_at is the
// operation that faults, and 0 means none, because no count ever equals it.
std::atomic<long> counted{0};
std::atomic<long> fault_at{0};
std::atomic<int> fault_kind{0};
std::atomic<int> fault_error{0};
std::once_flag from_environment;

// Resets the count, so nth is counted from this arm; FileFault::none disarms by storing 0 in
// fault_at.
void set(long nth, FileFault fault, int error) {
  counted = 0;
  fault_kind = static_cast<int>(fault);
  fault_error = error;
  fault_at = fault == FileFault::none ? 0 : nth;
}

void arm_from_environment() {
  const char* setting = std::getenv("TRELMON_FILE_FAULT");
  if (setting == nullptr || setting[0] == '\0') return;
  if (!arm_file_fault_from(setting, program_invocation_short_name))
    std::fprintf(stderr, "file fault: ignoring malformed TRELMON_FILE_FAULT=%s\n", setting);
}

}  // namespace

// call_once with an empty body uses up the one-time environment read, so a later file_fault_check
// never runs arm_from_environment over this setting.
void arm_file_fault(long nth, FileFault fault, int error) {
  // An explicit arm wins over the environment, whenever that would be read.
  std::call_once(from_environment, [] {});
  set(nth, fault, error);
}

long file_operations_counted() { return counted.load(); }

// The setting reads "<program>:<n>:<what>": "setup:3:EIO" makes the third operation fail with EIO,
// and "setup:1:KILL" kills the process at the first. Any well-formed setting returns true, but
// only a program part equal to program arms the fault.
bool arm_file_fault_from(const std::string& setting, const std::string& program) {
  size_t first = setting.find(':');
  size_t second = first == std::string::npos ? first : setting.find(':', first + 1);
  if (second == std::string::npos) return false;
  std::string number = setting.substr(first + 1, second - first - 1);
  std::string what = setting.substr(second + 1);
  char* end = nullptr;
  long nth = std::strtol(number.c_str(), &end, 10);
  if (number.empty() || *end != '\0' || nth < 1) return false;
  FileFault fault = FileFault::fail;
  int error = 0;
  if (what == "ENOSPC") error = ENOSPC;
  else if (what == "EIO") error = EIO;
  else if (what == "KILL") fault = FileFault::kill;
  else return false;
  if (setting.compare(0, first, program) == 0 && first == program.size()) set(nth, fault, error);
  return true;
}

// Each call counts one operation and returns 0 to go ahead, or the errno the caller must fail
// with. For KILL, stderr is flushed before the process sends itself SIGKILL, so the message is not
// lost.
int file_fault_check(const char* operation) {
  std::call_once(from_environment, arm_from_environment);
  long n = ++counted;
  if (n != fault_at.load()) return 0;
  if (static_cast<FileFault>(fault_kind.load()) == FileFault::kill) {
    std::fprintf(stderr, "file fault: killed at operation %ld (%s)\n", n, operation);
    std::fflush(stderr);
    ::kill(::getpid(), SIGKILL);
  }
  int error = fault_error.load();
  std::fprintf(stderr, "file fault: operation %ld (%s) fails with errno %d\n", n, operation, error);
  return error;
}

}  // namespace trelmon::platform
