// Binds the tracking API library's functions by name.
#include "events/EvsinkLib.h"

#include <atomic>

#include "platform/dynload.h"
#include "platform/library_names.h"
#include "platform/paths.h"
#include "binding/Exception.h"
#include "binding/ScopedLock.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

using Function = EvsinkLib::Function;
// Counts is the last enumerator (6), so this gives 7 slots, one per Function value from
// CheckVersion (0) to Counts (6).
constexpr int kSlotCount = static_cast<int>(Function::Counts) + 1;

// In the order of EvsinkLib::Function.
constexpr const char* kSlotNames[kSlotCount] = {"WOKA_check_version_", "WOKA_init",
                                                "WOKA_shutdown", "WOKA_track", "WOKA_time",
                                                "WOKA_resend", "WOKA_counts"};

// Slots are written under loadMutex by load()/unload() and read lock-free by the
// wrappers; the library handle is touched only under loadMutex.
std::atomic<void*> slots[kSlotCount];
// Null until load() succeeds and again after unload(); a non-null handle makes later load() calls
// skip loading.
platform::LibraryHandle library = nullptr;
mtc_mutex_t loadMutex = MTC_MUTEX_INITIALIZER;

// Turns a slot into a typed function pointer; the acquire load pairs with the release store in
// load(), so a non-null address seen here is fully published.
template <typename Pointer>
Pointer bound(Function function) {
  const int slot = static_cast<int>(function);
  void* address = slots[slot].load(std::memory_order_acquire);
  // An unbound slot throws with the function's name, e.g. "WOKA_resend" for Function::Resend.
  if (address == nullptr) throw SymbolNotFoundException(kSlotNames[slot]);
  return reinterpret_cast<Pointer>(address);
}

}  // namespace

bool EvsinkLib::load(const std::string& installDir) {
  TraceScope trace("EvsinkLib::load");
  ScopedLock guard(&loadMutex);
  // The library is loaded only on the first successful call; later calls just retry the lookups.
  if (library == nullptr) {
    const std::string path =
        installDir.empty() ? std::string(platform::kTrackingLibraryFile)
                           : platform::native_path(installDir + "/lib/" + platform::kTrackingLibraryFile);
    Logger::info("EvsinkLib::load", "lib=%s", path.c_str());
    library = platform::load_library(path);
    // The slots are left untouched, so any functions bound earlier stay bound.
    if (library == nullptr) return false;  // the caller logs "Failed to load EVSINK"
  }
  for (int slot = 0; slot < kSlotCount; ++slot) {
    // Relaxed is enough because every store to a slot happens under loadMutex. A slot already
    // bound keeps its address, and a missing symbol stays null until a later load() finds it.
    if (slots[slot].load(std::memory_order_relaxed) == nullptr) {
      slots[slot].store(platform::find_symbol(library, kSlotNames[slot]), std::memory_order_release);
    }
  }
  return true;
}

void EvsinkLib::unload() {
  TraceScope trace("EvsinkLib::unload");
  ScopedLock guard(&loadMutex);
  // Slots are cleared before the library is freed, so wrappers and isBound() that read a slot
  // after this point see null.
  for (auto& slot : slots) slot.store(nullptr, std::memory_order_release);
  if (library != nullptr) platform::free_library(library);
  library = nullptr;
}

bool EvsinkLib::isBound(Function function) {
  return slots[static_cast<int>(function)].load(std::memory_order_acquire) != nullptr;
}

const char* EvsinkLib::nameOf(Function function) { return kSlotNames[static_cast<int>(function)]; }

int32_t EvsinkLib::WOKA_check_version_(int32_t version) {
  return bound<WOKA_check_version_fn>(Function::CheckVersion)(version);
}
int32_t EvsinkLib::WOKA_init(ConnectionSettings* settings) {
  return bound<WOKA_init_fn>(Function::Init)(settings);
}
int32_t EvsinkLib::WOKA_shutdown(ConnectionSettings* settings) {
  return bound<WOKA_shutdown_fn>(Function::Shutdown)(settings);
}
int32_t EvsinkLib::WOKA_track(ConnectionSettings* settings, const EventRecord* record) {
  return bound<WOKA_track_fn>(Function::Track)(settings, record);
}
void EvsinkLib::WOKA_time(TrackingTimestamp* timestamp) {
  bound<WOKA_time_fn>(Function::Time)(timestamp);
}
void EvsinkLib::WOKA_counts(TrackingCounts* counts) { bound<WOKA_counts_fn>(Function::Counts)(counts); }
int32_t EvsinkLib::WOKA_resend(ConnectionSettings* settings, const uint8_t* session, uint64_t firstSeq,
                               const EventRecord* records, uint32_t count, uint64_t* stored) {
  return bound<WOKA_resend_fn>(Function::Resend)(settings, session, firstSeq, records, count, stored);
}

}  // namespace trelmon::domains::mb::userexit
