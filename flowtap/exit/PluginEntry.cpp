// The plug-in's two exported entry points. Nothing happens at load time: all
// start-up is in bipInitializeUserExits.
#include <string>

#include "binding/ScopedLock.h"
#include "binding/ThreadLibrary.h"
#include "exit/UserExit.h"
#include "mtcompat/mtcompat.h"
#include "support/Boundary.h"
#include "support/InstallDirectory.h"

namespace trelmon::domains::mb::userexit {
namespace {

// Guards initCount and the create/destroy decision.
mtc_mutex_t initMutex = MTC_MUTEX_INITIALIZER;
int32_t initCount = 0;  // initialisations not yet matched by a termination

}  // namespace
}  // namespace trelmon::domains::mb::userexit

using namespace trelmon::domains::mb::userexit;

// Neither entry point lets an exception reach the broker.
extern "C" __attribute__((visibility("default"))) void bipInitializeUserExits() {
  std::string installDir;
  if (!atBoundary("bipInitializeUserExits", [&] {
        installDir = readInstallDir();
        if (!installDir.empty()) ThreadLibrary::bind(installDir);
      }) ||
      installDir.empty()) {
    return;
  }
  ScopedLock lock(&initMutex);
  // A start-up that failed half-way still counts, so terminations stay paired.
  if (initCount == 0) atBoundary("UserExit::create", [&] { UserExit::create(installDir.c_str()); });
  ++initCount;
}

extern "C" __attribute__((visibility("default"))) void bipTerminateUserExits() {
  ScopedLock lock(&initMutex);
  if (initCount <= 0) return;
  if (--initCount == 0) atBoundary("UserExit::destroy", [] { UserExit::destroy(); });
}
