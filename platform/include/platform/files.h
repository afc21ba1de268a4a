// File-system operations on native paths (callers convert with native_path first).
#pragma once
#include <cstdio>
#include <string>
#include "platform/api.h"

namespace trelmon::platform {

// Creates the directory and its missing parents; true when it exists afterwards.
TRELMON_PLATFORM_API bool make_directories(const std::string& path);
// Creates path, which lies below base: base and its parents as make_directories does,
// and every missing directory below base readable only by its owner (0700).
// Directories that exist keep their modes. True when path is a directory afterwards.
TRELMON_PLATFORM_API bool make_owner_only_directories(const std::string& base,
                                                      const std::string& path);
// Deletes a file or a whole tree; true when nothing is left of it.
TRELMON_PLATFORM_API bool remove_tree(const std::string& path);
// Renames a file, replacing an existing target atomically.
TRELMON_PLATFORM_API bool rename_file(const std::string& from, const std::string& to);
// Deletes one file; true when it was deleted.
TRELMON_PLATFORM_API bool delete_file(const std::string& path);
TRELMON_PLATFORM_API bool file_exists(const std::string& path);
TRELMON_PLATFORM_API bool is_directory(const std::string& path);
// Who may read a file that a write creates (an existing file keeps its own mode).
enum class NewFileAccess {
  everyone,    // 0666 less the process's umask
  owner_only,  // 0600
};

// Writes the whole content to a temporary file beside path (".<name>.tmp.<pid>.<n>"),
// syncs it, renames it over path and syncs the directory, so readers (and a machine
// that stops at any moment) see the old content or the new one, never a mix. An
// existing file keeps its permissions. When path is a symbolic link, the file it
// leads to is replaced and the link stays. A new file gets the mode access asks for.
// False (errno set) when nothing changed.
TRELMON_PLATFORM_API bool write_file_atomically(const std::string& path, const std::string& content,
                                                NewFileAccess access = NewFileAccess::everyone);
// Removes the temporaries that writes of path left behind when their process died.
TRELMON_PLATFORM_API void remove_stale_temporaries(const std::string& path);
// The file a chain of symbolic links ends at (path itself when it is no link).
TRELMON_PLATFORM_API std::string resolve_symlinks(const std::string& path);
// A stdio stream on a file whose writes, syncs and close are counted file operations
// (see file_faults.h), for code that writes through FILE* (archives). Modes as
// fopen's: "rb", "r+b", "wb", "w+b", "ab". NULL (errno set) when it cannot be opened.
// fileno() does not work on it: use the two functions below. Close with fclose.
TRELMON_PLATFORM_API FILE* open_file_stream(const std::string& path, const char* mode);
// Flushes a stream of open_file_stream and syncs its file; false (errno set) on failure.
TRELMON_PLATFORM_API bool sync_file_stream(FILE* stream);
// Flushes a stream of open_file_stream and cuts its file at size.
TRELMON_PLATFORM_API bool truncate_file_stream(FILE* stream, long long size);
// Reads a whole file; false when it cannot be read (a directory is not a file).
TRELMON_PLATFORM_API bool read_file(const std::string& path, std::string& content);
// Reads a whole regular file of at most max_size bytes without ever blocking on it:
// false for a directory, pipe, device or socket, and for a larger file.
TRELMON_PLATFORM_API bool read_regular_file(const std::string& path, size_t max_size,
                                            std::string& content);

}  // namespace trelmon::platform
