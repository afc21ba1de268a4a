// Run-time binding of the shared sequence-number library (QAVOCommonShared).
#pragma once
#include <cstdint>

namespace trelmon::domains::mb::userexit {

// Process-wide binding; every operation is static. load() runs at start-up, unload()
// at shutdown; between them any broker thread may call getNextSeqNo() without a lock.
class CommonSharedLib {
 public:
  // Loads the library from the directory the configuration names, when it is not
  // loaded yet, and looks both functions up (again on every call).
  static void load();
  // Releases the library's per-process state, frees it and forgets both functions.
  static void unload();
  // True while the sequence function is bound: what a caller checks once, instead of
  // catching the exception of getNextSeqNo() on every call.
  static bool available();
  // The next number of the shared sequence (0 when the library failed); throws
  // SymbolNotFoundException("QAVOCommon_IncrementSharedSeqNo") when it is not bound.
  static uint64_t getNextSeqNo();
};

}  // namespace trelmon::domains::mb::userexit
