// Starting programs: a Windows-style command line without an interpreter, or a
// command through /bin/sh whose first output line is read back.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/api.h"

namespace trelmon::platform {

// Result numbers (Windows error numbers).
inline constexpr long kProcessOk = 0;
inline constexpr long kProcessFileNotFound = 2;      // the program does not exist
inline constexpr long kProcessAccessDenied = 5;      // the program may not be run
inline constexpr long kProcessInvalidParameter = 87; // empty command line, unknown pid
inline constexpr long kProcessBadFormat = 193;       // exec refused the file otherwise
inline constexpr long kProcessBadDirectory = 267;    // the working directory cannot be entered

// Splits a command line the way Windows programs do. The program name (first word)
// ends at the closing quote when it starts with one, else at the first blank, and
// backslashes are plain there. In the other words blanks separate outside quotes;
// 2n backslashes before a quote give n backslashes and the quote opens or closes a
// quoted part, 2n+1 give n backslashes and a literal quote; "" inside a quoted part
// is a literal quote; other backslashes are plain.
TRELMON_PLATFORM_API std::vector<std::string> split_command_line(const std::string& command_line);

struct ProcessOptions {
  std::string working_directory;  // Windows-style or native; empty: the caller's
  bool inherit_std_handles = true;  // false: standard handles are /dev/null
  bool own_process_group = false;   // the child leads a process group of its own
  // Extra environment entries "NAME=value" for the child.
  std::vector<std::string> environment;
};

// Starts the command line (split as above; the program name is a Windows-style
// path, turned native; a name without a separator is searched in PATH). *pid
// receives the child's id; the caller waits for it with process_wait.
TRELMON_PLATFORM_API long process_start(const std::string& command_line, const ProcessOptions& options,
                                        int* pid);
// Waits for a child started by process_start. A child killed by a signal exits
// with 128 + the signal number, as the shell reports it.
TRELMON_PLATFORM_API long process_wait(int pid, uint32_t* exit_code);
// process_start, then process_wait.
TRELMON_PLATFORM_API long process_run(const std::string& command_line, const ProcessOptions& options,
                                      uint32_t* exit_code);

// Runs the command through /bin/sh -c (its first word, the program path, turned
// native first; standard input is /dev/null, standard error is inherited) and reads
// its first output line into buf as fgets does: at most size - 1 characters, the
// line feed kept when it fits, always terminated. The rest of the output is
// discarded and the command waited for. 1 when a line was read; 0 when the command
// printed nothing (*error: the errno of a failed read, else 0); -1 when it could
// not be started (*error: errno).
TRELMON_PLATFORM_API int shell_first_line(const std::string& command, char* buf, size_t size,
                                          int* error);

}  // namespace trelmon::platform
