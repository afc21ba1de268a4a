// Files held open by descriptor, every change a counted file operation.
#include "platform/file_handles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_faults.h"

namespace trelmon::platform {

namespace {

// A counted operation that the armed fault makes fail: false with errno set.
bool may_proceed(const char* operation) {
  const int error = file_fault_check(operation);
  if (error == 0) return true;
  errno = error;
  return false;
}

}  // namespace

int open_file(const std::string& path, int flags, unsigned mode) {
  if (!may_proceed("open")) return -1;
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool write_file_at(int fd, const void* bytes, size_t length, uint64_t offset) {
  const char* at = static_cast<const char*>(bytes);
  while (length > 0) {
    // Each call counts, so a fault can also land between two parts of a long write.
    if (!may_proceed("write")) return false;
    const ssize_t n = ::pwrite(fd, at, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    at += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool write_file_all(int fd, const void* bytes, size_t length) {
  const char* at = static_cast<const char*>(bytes);
  while (length > 0) {
    if (!may_proceed("write")) return false;
    const ssize_t n = ::write(fd, at, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    at += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

long read_file_some(int fd, void* bytes, size_t length, uint64_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, bytes, length, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

bool read_file_at(int fd, void* bytes, size_t length, uint64_t offset) {
  char* at = static_cast<char*>(bytes);
  while (length > 0) {
    const long n = read_file_some(fd, at, length, offset);
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file ends before what was asked for
      return false;
    }
    at += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool sync_file(int fd) { return may_proceed("fsync") && ::fdatasync(fd) == 0; }

bool sync_directory(const std::string& path) {
  if (!may_proceed("fsync")) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;  // nothing to sync where a directory cannot be opened so
  const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return synced;
}

bool lock_file(int fd, bool wait) {
  if (!may_proceed("lock")) return false;
  int result;
  do {
    result = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (result != 0 && errno == EINTR && wait);
  return result == 0;
}

bool truncate_file(int fd, uint64_t size) {
  return may_proceed("truncate") && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

void close_file(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace trelmon::platform
