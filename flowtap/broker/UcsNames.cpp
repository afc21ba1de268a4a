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
  const char* seen;  // where the name was last passed from: looked at first
  uint32_t hash;   // of the name (nameHash), compared before its bytes
  uint8_t bytes;   // the name's length
  bool used;
};

// Plain data, zero at a thread's start, with nothing to run at its end (the plug-in
// may be unloaded while the broker's threads live on).
struct NameTable {
  NameSlot slots[UcsNames::kNameSlots];
  int next;  // the slot a new name takes: round robin, the oldest goes first
};
thread_local NameTable table;

// The name's length (at most limit) and a hash of its bytes, in one pass: most
// slots then differ in the hash and are passed over without comparing bytes.
uint32_t nameHash(const char* name, size_t limit, size_t* bytes) {
  uint32_t hash = 2166136261u;  // FNV-1a
  size_t at = 0;
  for (; at < limit && name[at] != '\0'; ++at) {
    hash = (hash ^ static_cast<unsigned char>(name[at])) * 16777619u;
  }
  *bytes = at;
  return hash;
}

}  // namespace

const BrokerChar* UcsNames::of(const char* name, LocalBrokerBuffer<BrokerChar>& fallback) {
  if (name == nullptr) return nullptr;
  // Callers pass the same literals again and again: a slot last given this address
  // is checked first, by content still (strncmp stops at either text's end), so a
  // reused buffer holding another name is never taken for the one it held.
  for (NameSlot& slot : table.slots) {
    if (slot.used && slot.seen == name && std::strncmp(slot.name, name, kNameBytes) == 0) {
      return slot.units;
    }
  }
  size_t bytes = 0;
  const uint32_t hash = nameHash(name, kNameBytes, &bytes);
  const bool fits = bytes < static_cast<size_t>(kNameBytes);
  if (fits) {
    for (NameSlot& slot : table.slots) {
      if (slot.used && slot.hash == hash && slot.bytes == bytes &&
          std::memcmp(slot.name, name, bytes) == 0) {
        slot.seen = name;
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
  slot.hash = hash;
  slot.seen = name;
  std::memcpy(slot.units, units, (static_cast<size_t>(length) + 1) * sizeof(BrokerChar));
  slot.used = true;
  return slot.units;
}

}  // namespace trelmon::domains::mb::userexit
