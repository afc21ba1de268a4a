// Named events: a file per name under <root>/events, held with an open-file lock.
//
// A holder keeps a shared lock (F_OFD_RDLCK) on its event file for as long as its
// handle is open; the kernel drops it when the holder ends. The event exists while
// any such lock does, which another process sees with F_OFD_GETLK without taking
// anything. Open-file-description locks are used because they belong to the handle,
// not the process: closing some other descriptor of the same file in the holder
// never drops them. Byte 0 of the file is the state ('1' set, anything else not).
#include "platform/named_events.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>

#include "names_internal.h"
#include "platform/files.h"
#include "platform/root.h"

namespace trelmon::platform {

struct NamedEvent {
  int fd = -1;
  int watch_fd = -1;  // inotify descriptor, made on the first wait
  std::string path;
};

namespace {

long errno_result(int err) {
  return (err == EACCES || err == EPERM || err == EROFS) ? kEventAccessDenied : kEventNotFound;
}

bool event_path(const std::string& name, std::string& path) {
  std::string encoded = internal::encode_name(name, false);
  if (name.empty() || encoded.empty()) return false;
  path = root_directory() + "/events/" + encoded + ".event";
  return true;
}

int lock_file(int fd, int cmd, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  int r;
  while ((r = ::fcntl(fd, cmd, &fl)) != 0 && errno == EINTR) {
  }
  return r;
}

// True when an open file description other than fd's holds a lock on the file.
bool held_elsewhere(int fd) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Takes a holder's shared lock, waiting out a creator that is still initialising.
int hold(int fd) {
  if (lock_file(fd, F_OFD_SETLK, F_RDLCK) == 0) return 0;
  if (errno != EAGAIN && errno != EACCES) return -1;
  return lock_file(fd, F_OFD_SETLKW, F_RDLCK);
}

// Opens an existing event of exactly this name; 2 when nobody holds it.
long open_exact(const std::string& name, NamedEvent** event) {
  std::string path;
  if (!event_path(name, path)) return kEventInvalidName;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno_result(errno);
  // Holding first and then looking for another holder means an event whose last
  // holder just ended is never brought back by this handle.
  if (hold(fd) != 0 || !held_elsewhere(fd)) {
    ::close(fd);
    return kEventNotFound;
  }
  *event = new NamedEvent{fd, -1, path};
  return kEventOk;
}

}  // namespace

long named_event_create(const std::string& name, NamedEvent** event) {
  std::string path;
  if (event == nullptr || !event_path(name, path)) return kEventInvalidName;
  if (!make_directories(root_directory() + "/events")) return kEventAccessDenied;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return errno_result(errno);
  if (lock_file(fd, F_OFD_SETLK, F_WRLCK) == 0) {
    // Nobody holds it: a new event, whatever an earlier holder left in the file.
    if (::pwrite(fd, "0", 1, 0) != 1 || lock_file(fd, F_OFD_SETLK, F_RDLCK) != 0) {
      ::close(fd);
      return kEventAccessDenied;
    }
  } else if (hold(fd) != 0) {
    int err = errno;
    ::close(fd);
    return errno_result(err);
  }
  *event = new NamedEvent{fd, -1, path};
  return kEventOk;
}

long named_event_open(const std::string& name, NamedEvent** event) {
  if (event == nullptr) return kEventInvalidName;
  long rc = open_exact(name, event);
  if (rc == kEventOk) return rc;
  long global = open_exact(kGlobalEventPrefix + name, event);
  return global == kEventOk || rc == kEventNotFound ? global : rc;
}

void named_event_close(NamedEvent* event) {
  if (event == nullptr) return;
  if (event->watch_fd >= 0) ::close(event->watch_fd);
  ::close(event->fd);  // drops the lock of this handle
  delete event;
}

long named_event_set(NamedEvent* event) {
  if (event == nullptr) return kEventInvalidName;
  return ::pwrite(event->fd, "1", 1, 0) == 1 ? kEventOk : errno_result(errno);
}

long named_event_reset(NamedEvent* event) {
  if (event == nullptr) return kEventInvalidName;
  return ::pwrite(event->fd, "0", 1, 0) == 1 ? kEventOk : errno_result(errno);
}

bool named_event_is_set(NamedEvent* event) {
  char state = 0;
  return event != nullptr && ::pread(event->fd, &state, 1, 0) == 1 && state == '1';
}

long named_event_wait(NamedEvent* event, uint32_t timeout_ms) {
  if (event == nullptr) return kEventInvalidName;
  if (event->watch_fd < 0) {
    event->watch_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (event->watch_fd >= 0 &&
        ::inotify_add_watch(event->watch_fd, event->path.c_str(), IN_MODIFY) < 0) {
      ::close(event->watch_fd);
      event->watch_fd = -1;
    }
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The watch exists before the state is read, so a set in between still wakes us.
    if (named_event_is_set(event)) return kEventOk;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return kEventWaitTimeout;
    // Without a watch the state is looked at again every 50 ms.
    long long wait_ms = left.count() > (1 << 30) ? (1 << 30) : left.count();
    if (event->watch_fd < 0 && wait_ms > 50) wait_ms = 50;
    int slice = static_cast<int>(wait_ms);
    struct pollfd p = {event->watch_fd, POLLIN, 0};
    int r = event->watch_fd >= 0 ? ::poll(&p, 1, slice) : ::poll(nullptr, 0, slice);
    if (r < 0 && errno == EINTR) return named_event_is_set(event) ? kEventOk : kEventWaitTimeout;
    if (r > 0) {
      char drain[4096];
      while (::read(event->watch_fd, drain, sizeof drain) > 0) {
      }
    }
  }
}

}  // namespace trelmon::platform
