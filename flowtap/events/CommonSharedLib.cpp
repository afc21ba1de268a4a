// Binds the shared sequence-number library's two functions by name.
#include "events/CommonSharedLib.h"

#include <atomic>
#include <string>

#include "platform/dynload.h"
#include "platform/library_names.h"
#include "platform/paths.h"
#include "sequence/shared_sequence.h"
#include "support/ConfigManager.h"
#include "binding/Exception.h"
#include "binding/ScopedLock.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

// Symbol names looked up in the loaded library; the first also appears in getNextSeqNo()'s
// exception.
const char kIncrementName[] = "QAVOCommon_IncrementSharedSeqNo";
const char kDisposeName[] = "QAVOCommon_DisposeSharedSeqNoKey";

// The handle is touched only under loadMutex; the function pointers are written there
// and read lock-free by getNextSeqNo().
platform::LibraryHandle library = nullptr;
// Atomic so that getNextSeqNo() and available() read them without loadMutex.
std::atomic<QAVOCommon_IncrementSharedSeqNo_fn> incrementSeqNo{nullptr};
std::atomic<QAVOCommon_DisposeSharedSeqNoKey_fn> disposeSeqNoKey{nullptr};
mtc_mutex_t loadMutex = MTC_MUTEX_INITIALIZER;

}  // namespace

void CommonSharedLib::load() {
  TraceScope trace("CommonSharedLib::load");
  ScopedLock guard(&loadMutex);
  // The library is opened once; an empty configured directory leaves it unloaded, and the lookups
  // below are skipped.
  if (library == nullptr) {
    const std::string dir = ConfigManager::getInstance().getQAVOCommonSharedLib();
    if (!dir.empty()) {
      // The path is the configured directory joined with the platform's library file name, in
      // native form.
      const std::string path = platform::native_path(dir + "/" + platform::kSequenceLibraryFile);
      Logger::info("CommonSharedLib::load", "CommonSharedLib=%s", path.c_str());
      library = platform::load_library(path);
    }
  }
  // Without a library the function pointers are not touched; they are null until a load succeeds
  // and after unload().
  if (library == nullptr) {
    Logger::info("CommonSharedLib::load", "QAVOCommonShared library not loaded");
    return;
  }
  Logger::info("CommonSharedLib::load", "QAVOCommonShared library loaded");
  // The lookups run on every call while the library is loaded.
  auto increment = reinterpret_cast<QAVOCommon_IncrementSharedSeqNo_fn>(
      platform::find_symbol(library, kIncrementName));
  if (increment == nullptr) {
    Logger::error("CommonSharedLib::load", "QAVOCommon_IncrementSharedSeqNo symbol not found");
  }
  // Stored even when null, so a failed lookup makes available() false and getNextSeqNo() throw.
  incrementSeqNo.store(increment, std::memory_order_release);
  auto dispose = reinterpret_cast<QAVOCommon_DisposeSharedSeqNoKey_fn>(
      platform::find_symbol(library, kDisposeName));
  if (dispose == nullptr) {
    Logger::error("CommonSharedLib::load", "QAVOCommon_DisposeSharedSeqNoKey symbol not found");
  }
  disposeSeqNoKey.store(dispose, std::memory_order_release);
}

void CommonSharedLib::unload() {
  TraceScope trace("CommonSharedLib::unload");
  ScopedLock guard(&loadMutex);
  if (library == nullptr) return;
  // The dispose function lives in the library, so it is called before the library is freed.
  QAVOCommon_DisposeSharedSeqNoKey_fn dispose = disposeSeqNoKey.load(std::memory_order_acquire);
  if (dispose != nullptr) dispose();
  // Cleared before freeing, so afterwards available() is false and getNextSeqNo() throws.
  incrementSeqNo.store(nullptr, std::memory_order_release);
  disposeSeqNoKey.store(nullptr, std::memory_order_release);
  platform::free_library(library);
  library = nullptr;
  Logger::info("CommonSharedLib::unload", "QAVOCommonShared library unloaded");
}

bool CommonSharedLib::available() {
  // Only the increment function decides; the dispose function is needed only by unload().
  return incrementSeqNo.load(std::memory_order_acquire) != nullptr;
}

uint64_t CommonSharedLib::getNextSeqNo() {
  TraceScope trace("CommonSharedLib::getNextSeqNo");
  QAVOCommon_IncrementSharedSeqNo_fn increment = incrementSeqNo.load(std::memory_order_acquire);
  if (increment == nullptr) throw SymbolNotFoundException(kIncrementName);
  return increment();
}

}  // namespace trelmon::domains::mb::userexit
