// The plug-in's two exported entry points. Nothing happens at load time: all
// start-up is in bipInitializeUserExits.
#include <string>

#include "binding/ScopedLock.h"
#include "binding/ThreadLibrary.h"
#include "exit/UserExit.h"
#include "mtcompat/mtcompat.h"
#include "support/InstallDirectory.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {
namespace {

// Guards initCount and the create/destroy decision; taken before the instance mutex.
mtc_mutex_t initMutex = MTC_MUTEX_INITIALIZER;
int32_t initCount = 0;  // initialisations not yet matched by a termination

}  // namespace
}  // namespace trelmon::domains::mb::userexit

using namespace trelmon::domains::mb::userexit;

// Neither entry point lets an exception reach the broker.
extern "C" __attribute__((visibility("default"))) void bipInitializeUserExits() {
  std::string installDir;
  try {
    installDir = readInstallDir();
    if (installDir.empty()) return;
    ThreadLibrary::bind(installDir);
  } catch (...) {
    return;
  }
  ScopedLock lock(&initMutex);
  if (initCount == 0) {
    try {
      UserExit::create(installDir.c_str());
    } catch (...) {
      try {
        Logger::error("UserExit::create", "Start-up failed");
      } catch (...) {
      }
    }
  }
  ++initCount;
}

extern "C" __attribute__((visibility("default"))) void bipTerminateUserExits() {
  ScopedLock lock(&initMutex);
  if (initCount <= 0) return;
  if (--initCount == 0) {
    try {
      UserExit::destroy();
    } catch (...) {
    }
  }
}
