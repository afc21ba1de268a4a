// The patcher's own hold on the installation directory.
#include "directory_hold.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>

#include <string>

#include "feproto.h"
#include "platform/file_handles.h"
#include "platform/paths.h"

// The step between lock attempts; the total wait is counted in these steps, not by a clock.
static const long kPollMs = 20;

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  // An interrupted sleep resumes with the remaining time that nanosleep wrote back into t.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

int hold_directory(const char *dir, long wait_ms) {
  std::string native = trelmon::platform::native_path(dir);
  // Kept open until the process ends: the lock is released with it, also on a kill.
  int fd = trelmon::platform::open_file(native, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    // A missing directory returns 1 with no descriptor open and no lock taken.
    if (errno == ENOENT) return 1;
    fe_log("Cannot open the installation directory %s: %s\n", dir, strerror(errno));
    return -1;
  }
  bool told = false;
  // Tries at 0, 20, 40 ms and so on. With wait_ms 100 there are six attempts; with 0, one attempt.
  for (long waited = 0;; waited += kPollMs) {
    if (trelmon::platform::lock_file(fd, false)) return 1;
    // Any failure other than the lock being held elsewhere stops at once.
    if (errno != EWOULDBLOCK || waited >= wait_ms) break;
    if (!told) {
      fe_log("Waiting for an earlier installation into %s to end\n", dir);
      told = true;
    }
    pause_ms(kPollMs);
  }
  // errno is read before fe_log runs, so the logging cannot change which case is reported.
  const int busy = errno == EWOULDBLOCK;
  if (busy) {
    fe_log("An earlier installation into %s is still running\n", dir);
  } else {
    fe_log("Cannot lock the installation directory %s: %s\n", dir, strerror(errno));
  }
  trelmon::platform::close_file(fd);
  return busy ? 0 : -1;
}
