// The service manager: services registered in the registry whose states follow a
// real process.
//
// A service is the key SYSTEM\CurrentControlSet\Services\<name> with the string
// value ImagePath, a Windows-style command line. Starting spawns that command in a
// process group of its own (standard handles on /dev/null, working directory the
// system directory, TRELMON_SERVICE_NAME=<name> in its environment) and records it
// under <root>/services; stopping sends the group SIGTERM. States: STOPPED when no
// recorded process lives; START_PENDING until the program reports itself running
// (service_report_running); RUNNING after; STOP_PENDING from the stop request
// until the process is gone. Results are Windows error numbers.
#pragma once
#include <string>

#include "platform/api.h"

namespace trelmon::platform {

inline constexpr long kServiceOk = 0;
inline constexpr long kServiceFileNotFound = 2;        // the image does not exist
inline constexpr long kServiceAccessDenied = 5;        // the manager's state cannot be read or written
inline constexpr long kServiceAlreadyRunning = 1056;   // start of a service that is not stopped
inline constexpr long kServiceDoesNotExist = 1060;     // no such service registered
inline constexpr long kServiceCannotAcceptControl = 1061;  // stop of a service already stopping
inline constexpr long kServiceNotActive = 1062;        // stop of a stopped service
inline constexpr long kServiceExists = 1073;           // install of a name already registered

// Windows numbering of the states.
enum class ServiceState { stopped = 1, start_pending = 2, stop_pending = 3, running = 4 };

// What a caller of the manager asks for: query only, or control as well.
enum class ServiceAccess { read, all };

inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
inline constexpr const char* kServiceNameEnvironmentVariable = "TRELMON_SERVICE_NAME";

// 0 when the caller may use the manager with that access, else 5.
TRELMON_PLATFORM_API long service_manager_check(ServiceAccess access);

// Registers a service (1073 when the name exists).
TRELMON_PLATFORM_API long service_install(const std::string& name, const std::string& image_path);
// Removes a stopped service's registration (1056 while it is not stopped).
TRELMON_PLATFORM_API long service_remove(const std::string& name);

TRELMON_PLATFORM_API long service_query(const std::string& name, ServiceState* state);
// 1056 when not stopped; the image's start failure (2, 5, 193, 267) otherwise.
TRELMON_PLATFORM_API long service_start(const std::string& name);
// Sends the stop request (also to a service still starting); 1062 when the service
// is stopped, 1061 when it is stopping already.
TRELMON_PLATFORM_API long service_stop(const std::string& name);

// Called by a service program once it is up: its service is RUNNING from then on.
// False when the process was not started as a service.
TRELMON_PLATFORM_API bool service_report_running();

}  // namespace trelmon::platform
