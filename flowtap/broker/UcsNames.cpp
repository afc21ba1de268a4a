// Per-thread table of names converted to UTF-16.
#include "broker/UcsNames.h"

#include <cstdint>
#include <cstring>

#include "broker/CciString.h"

namespace trelmon::domains::mb::userexit {

namespace {

struct NameSlot {
  char name[UcsNames::kNameBytes];        // NUL-terminated; empty when the slot is free
  BrokerChar units[UcsNames::kNameBytes];  // its UTF-16 form, NUL-terminated
  uint8_t bytes;  // the name's length
  bool used;
};

// Plain data, zero at a thread's start, with nothing to run at its end (the plug-in
// may be unloaded while the broker's threads live on).
struct NameTable {
  NameSlot slots[UcsNames::kNameSlots];
  int next;  // the slot a new name takes: round robin, the oldest goes first
};
thread_local NameTable table;

}  // namespace

const BrokerChar* UcsNames::of(const char* name, LocalBrokerBuffer<BrokerChar>& fallback) {
  if (name == nullptr) return nullptr;
  const size_t bytes = ::strnlen(name, kNameBytes);
  const bool fits = bytes < static_cast<size_t>(kNameBytes);
  if (fits) {
    for (NameSlot& slot : table.slots) {
      if (slot.used && slot.bytes == bytes && std::memcmp(slot.name, name, bytes) == 0) {
        return slot.units;
      }
    }
  }
  const BrokerChar* units = CciString::toUcs(name, fallback);
  if (units == nullptr || !fits) return units;
  const int length = CciString::ucsLength(units);
  if (length >= kNameBytes) return units;
  NameSlot& slot = table.slots[table.next];
  table.next = (table.next + 1) % kNameSlots;
  std::memcpy(slot.name, name, bytes + 1);
  slot.bytes = static_cast<uint8_t>(bytes);
  std::memcpy(slot.units, units, (static_cast<size_t>(length) + 1) * sizeof(BrokerChar));
  slot.used = true;
  return slot.units;
}

}  // namespace trelmon::domains::mb::userexit
