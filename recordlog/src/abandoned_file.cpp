// Removing a hidden log file whose maker died before naming it.
#include "recordlog/abandoned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "platform/file_handles.h"
#include "platform/files.h"

namespace trelmon::recordlog {

void removeIfAbandoned(const std::string& path) {
  constexpr time_t kAbandonedAfterSeconds = 60;
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps the open of a FIFO
  // from waiting for a writer.
  const int fd = platform::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat info {};
  // Deletion needs the same effective user, an mtime more than 60 seconds old and a lock that
  // succeeds; if any of them fails, the file stays.
  if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() &&
      info.st_mtime + kAbandonedAfterSeconds < ::time(nullptr) && platform::lock_file(fd, false)) {
    platform::delete_file(path);
  }
  platform::close_file(fd);
}

}  // namespace trelmon::recordlog
