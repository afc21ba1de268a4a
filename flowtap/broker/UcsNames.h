// The UTF-16 form of the names the plug-in hands to the broker (element and
// attribute names), converted once per thread rather than at every call.
#pragma once
#include "broker/BrokerBuffer.h"
#include "broker/plugin.h"

namespace trelmon::domains::mb::userexit {

// Every event looks up the same dozen names ("ZKMD", "queueName", ...); converting
// each through the broker at every lookup was a tenth of a callback's cost. Each
// thread keeps the names it converted in a small table of its own (no lock, nothing
// shared), compared by content, so a name passed from a reused buffer is never
// mistaken for another. The table is bounded: kNameSlots names of fewer than
// kNameBytes bytes; a longer name is converted at every call, and when the table is
// full the oldest entry makes room.
class UcsNames {
 public:
  static constexpr int kNameSlots = 16;
  static constexpr int kNameBytes = 32;

  // The UTF-16 form of name, or null for a null name or a failed conversion (which
  // is never kept, so the next call asks the broker again). The text stays valid
  // until the next call on this thread; a name that is not kept lives in fallback.
  static const BrokerChar* of(const char* name, LocalBrokerBuffer<BrokerChar>& fallback);

 private:
  UcsNames() = delete;
};

}  // namespace trelmon::domains::mb::userexit
