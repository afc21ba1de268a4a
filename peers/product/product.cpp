// The sample product: holds its lock event, runs as a service of the service manager
// or as a plain application, and ends when its event is set or on SIGTERM.
//
//   product --version                 prints the product version and exits
//   product [--lock NAME] [--stay-start-pending] [--ignore-sets N]
//     --lock NAME            the lock event to hold (default "TrelmonProductLock")
//     --stay-start-pending   as a service, never report itself running
//     --ignore-sets N        reset the event and carry on the first N times it is
//                            set (-1: always), as a product slow to shut down does
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/named_events.h"
#include "platform/services.h"
#include "platform/version_resource.h"

#ifndef PRODUCT_VERSION
#error "PRODUCT_VERSION must be set by the build"
#endif

TRELMON_VERSION_RESOURCE("040904b0", PRODUCT_VERSION);

namespace {

volatile sig_atomic_t g_terminate = 0;

void on_terminate(int) { g_terminate = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: product --version\n"
               "       product [--lock NAME] [--stay-start-pending] [--ignore-sets N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace plat = trelmon::platform;
  std::string lock = "TrelmonProductLock";
  bool stay_start_pending = false;
  long ignore_sets = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", PRODUCT_VERSION);
      return 0;
    } else if (std::strcmp(argv[i], "--lock") == 0 && i + 1 < argc) {
      lock = argv[++i];
    } else if (std::strcmp(argv[i], "--stay-start-pending") == 0) {
      stay_start_pending = true;
    } else if (std::strcmp(argv[i], "--ignore-sets") == 0 && i + 1 < argc) {
      ignore_sets = std::strtol(argv[++i], nullptr, 10);
    } else {
      return usage();
    }
  }

  // No SA_RESTART: SIGTERM ends the event wait at once.
  struct sigaction sa = {};
  sa.sa_handler = on_terminate;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);

  plat::NamedEvent* event = nullptr;
  long rc = plat::named_event_create(lock, &event);
  if (rc != plat::kEventOk) {
    std::fprintf(stderr, "product: cannot create lock event %s (%ld)\n", lock.c_str(), rc);
    return 1;
  }
  if (!stay_start_pending) plat::service_report_running();
  while (g_terminate == 0) {
    if (plat::named_event_wait(event, 1000) != plat::kEventOk) continue;
    if (ignore_sets == 0) break;
    if (ignore_sets > 0) --ignore_sets;
    plat::named_event_reset(event);
  }
  plat::named_event_close(event);
  return 0;
}
