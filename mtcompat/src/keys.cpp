// Thread-specific keys: a storage index each, a destructor run at every thread end.
// Key records come from a fixed table and are never returned to the heap, so a
// deleted or foreign key is recognised without touching memory that is not ours.
#include <stdlib.h>

#include "internal.h"

namespace trelmon::mtcompat {

namespace {

constexpr int kMaxKeys = 1024;

mtc_key_record keys[kMaxKeys];
volatile int32_t key_lock = 0;
mtc_key_record* newest = nullptr;  // in-use keys, newest first

bool valid(const mtc_key_record* key) {
  uintptr_t address = reinterpret_cast<uintptr_t>(key);
  uintptr_t first = reinterpret_cast<uintptr_t>(&keys[0]);
  if (address < first || address >= first + sizeof keys || (address - first) % sizeof(mtc_key_record) != 0) {
    return false;
  }
  return __atomic_load_n(&key->in_use, __ATOMIC_ACQUIRE) != 0;
}

struct PendingDestructor {
  mtc_key_destructor destructor;
  void* value;
};

}  // namespace

int key_create(mtc_key_t* key, mtc_key_destructor destructor) {
  if (key == nullptr) return MTC_EINVAL;
  platform::TlsIndex index = platform::tls_alloc();
  if (index == platform::kTlsInvalidIndex) return MTC_EAGAIN;
  spin_lock(&key_lock);
  mtc_key_record* record = nullptr;
  for (mtc_key_record& candidate : keys) {
    if (candidate.in_use == 0) {
      record = &candidate;
      break;
    }
  }
  if (record == nullptr) {
    spin_unlock(&key_lock);
    platform::tls_free(index);
    return MTC_ENOMEM;
  }
  record->index = index;
  record->destructor = destructor;
  record->prev = nullptr;
  record->next = newest;
  if (newest != nullptr) newest->prev = record;
  newest = record;
  __atomic_store_n(&record->in_use, 1, __ATOMIC_RELEASE);
  spin_unlock(&key_lock);
  *key = record;
  return 0;
}

int key_delete(mtc_key_t key) {
  spin_lock(&key_lock);
  if (!valid(key) || !platform::tls_free(key->index)) {
    spin_unlock(&key_lock);
    return MTC_EINVAL;
  }
  if (key->prev != nullptr) key->prev->next = key->next;
  else newest = key->next;
  if (key->next != nullptr) key->next->prev = key->prev;
  __atomic_store_n(&key->in_use, 0, __ATOMIC_RELEASE);
  spin_unlock(&key_lock);
  return 0;
}

int setspecific(mtc_key_t key, const void* value) {
  if (!valid(key)) return MTC_EINVAL;
  return platform::tls_set(key->index, const_cast<void*>(value)) ? 0 : MTC_ENOMEM;
}

void* getspecific(mtc_key_t key) { return valid(key) ? platform::tls_get(key->index) : nullptr; }

// Runs each destructor whose key has a value on this thread, in list order. They
// are collected under the key lock and run outside it, so that a destructor may use
// keys itself; only when no memory is left to collect them do they run under it.
void run_key_destructors() {
  spin_lock(&key_lock);
  int count = 0;
  for (mtc_key_record* key = newest; key != nullptr; key = key->next) {
    if (key->destructor != nullptr && platform::tls_get(key->index) != nullptr) ++count;
  }
  if (count == 0) {
    spin_unlock(&key_lock);
    return;
  }
  auto* pending = static_cast<PendingDestructor*>(malloc(sizeof(PendingDestructor) * count));
  if (pending == nullptr) {
    for (mtc_key_record* key = newest; key != nullptr; key = key->next) {
      void* value = platform::tls_get(key->index);
      if (key->destructor != nullptr && value != nullptr) key->destructor(value);
    }
    spin_unlock(&key_lock);
    return;
  }
  int n = 0;
  for (mtc_key_record* key = newest; key != nullptr; key = key->next) {
    void* value = platform::tls_get(key->index);
    if (key->destructor != nullptr && value != nullptr) pending[n++] = PendingDestructor{key->destructor, value};
  }
  spin_unlock(&key_lock);
  for (int i = 0; i < n; ++i) pending[i].destructor(pending[i].value);
  free(pending);
}

}  // namespace trelmon::mtcompat
