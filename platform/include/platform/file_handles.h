// Files held open by descriptor (logs that are appended to and read back in place):
// every open, write, sync, lock and truncation is a counted file operation
// (file_faults.h), so fault tests reach them as they reach files.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include "platform/api.h"

namespace trelmon::platform {

// Opens a native path with open(2)'s flags (O_CLOEXEC is always added) and, for a
// created file, mode. The descriptor, or -1 with errno set.
TRELMON_PLATFORM_API int open_file(const std::string& path, int flags, unsigned mode = 0600);
// Writes all of length bytes at offset (pwrite, retried until done); false (errno
// set) when it fails part-way: what was written before stays.
TRELMON_PLATFORM_API bool write_file_at(int fd, const void* bytes, size_t length, uint64_t offset);
// Writes all of length bytes at the descriptor's position.
TRELMON_PLATFORM_API bool write_file_all(int fd, const void* bytes, size_t length);
// Reads exactly length bytes at offset; false at an earlier end or an error. Reads
// are not counted: a fault test is about what a write leaves behind.
TRELMON_PLATFORM_API bool read_file_at(int fd, void* bytes, size_t length, uint64_t offset);
// Reads what there is at offset, at most length bytes: the count, 0 at the end, -1
// with errno set on an error.
TRELMON_PLATFORM_API long read_file_some(int fd, void* bytes, size_t length, uint64_t offset);
// Writes the file's data to the disk (fdatasync).
TRELMON_PLATFORM_API bool sync_file(int fd);
// Writes a directory's entries to the disk, so that a created or renamed name
// outlives a power loss. True where the file system cannot sync a directory.
TRELMON_PLATFORM_API bool sync_directory(const std::string& path);
// Takes the exclusive advisory lock of the file (flock); with wait false, fails at
// once (errno EWOULDBLOCK) when another descriptor holds it. Held until every
// descriptor of this open is closed, also when the process dies.
TRELMON_PLATFORM_API bool lock_file(int fd, bool wait);
// Cuts the file at size.
TRELMON_PLATFORM_API bool truncate_file(int fd, uint64_t size);
// Closes the descriptor (not counted: it changes nothing on the disk).
TRELMON_PLATFORM_API void close_file(int fd);

}  // namespace trelmon::platform
