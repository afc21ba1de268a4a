// Fault injection for the file functions of this layer: tests make the Nth file
// operation of a process fail (or the process die there) and check what is left.
#pragma once
#include <string>
#include "platform/api.h"

namespace trelmon::platform {

// What happens at the chosen operation.
enum class FileFault { none, fail, kill };

// Counted operations: every write call, sync, rename and file deletion done through
// this layer (write_file_atomically, rename_file, delete_file, file streams), and the
// opens, writes, syncs, locks and truncations of files held open (file_handles.h).
// Arms the fault: operation number nth (from 1, counted from this call) fails with
// error, or kills the process with SIGKILL just before it is done. nth 0 disarms.
TRELMON_PLATFORM_API void arm_file_fault(long nth, FileFault fault, int error);
// Operations counted since the last arm (or since the process started).
TRELMON_PLATFORM_API long file_operations_counted();
// Arms the fault from the environment variable TRELMON_FILE_FAULT="PROGRAM:N:WHAT",
// WHAT one of ENOSPC, EIO, KILL, when PROGRAM is this process's program name. Read
// once, at the first counted operation. Returns false for a malformed value.
TRELMON_PLATFORM_API bool arm_file_fault_from(const std::string& setting,
                                              const std::string& program);

// Counts one operation (named for the message); 0 to go on, or the error number the
// operation must fail with. A fired fault says so on standard error.
TRELMON_PLATFORM_API int file_fault_check(const char* operation);

}  // namespace trelmon::platform
