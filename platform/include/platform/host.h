// Facts about the host: names, ids, clocks, the system directory and the OS family.
#pragma once
#include <cstdint>
#include <string>
#include "platform/api.h"

namespace trelmon::platform {

// TRELMON_HOSTNAME, when set, replaces the machine's DNS host name (tests); set to
// the empty string it makes the name unreadable.
inline constexpr const char* kHostNameEnvironmentVariable = "TRELMON_HOSTNAME";
// TRELMON_OS_FAMILY=9x makes os_family() answer the old family (tests).
inline constexpr const char* kOsFamilyEnvironmentVariable = "TRELMON_OS_FAMILY";

// The DNS host name (with its domain parts when the machine has them); false when
// it cannot be read.
TRELMON_PLATFORM_API bool dns_host_name(std::string& name);
// The host name up to its first dot; false when it cannot be read.
TRELMON_PLATFORM_API bool short_host_name(std::string& name);

TRELMON_PLATFORM_API uint32_t process_id();
TRELMON_PLATFORM_API uint32_t thread_id();

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
TRELMON_PLATFORM_API LocalTime local_time_now();

// Wall-clock time in 100 ns units since 1601-01-01 UTC.
TRELMON_PLATFORM_API uint64_t system_time_100ns();
// Seconds since 1970 and milliseconds of the current second.
TRELMON_PLATFORM_API void unix_time_now(int64_t& seconds, int32_t& milliseconds);

// "<root>/system32".
TRELMON_PLATFORM_API std::string system_directory();

enum class OsFamily { nt, old };
TRELMON_PLATFORM_API OsFamily os_family();

}  // namespace trelmon::platform
