// Thread-local storage indexes and the thread-end notification.
//
// Values live in a per-thread slot array reached through one thread_local pointer,
// not in native keys: the C library clears every key slot before it runs key
// destructors, and the thread-end callbacks must still read theirs. One native key
// with a destructor only tells us that a thread ends.
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "threads_internal.h"

namespace trelmon::platform {

namespace {

constexpr TlsIndex kMaxIndexes = 4096;
constexpr int kMaxCallbacks = 8;

struct Slot {
  void* value;
  uint32_t generation;  // the index's generation when value was stored
};

struct ThreadState {
  NativeThread* self = nullptr;  // set for threads created by this layer
  uint32_t capacity = 0;
  Slot* slots = nullptr;
};

// Index table: a generation per index, odd while allocated. Freeing bumps it, so
// values stored under the old generation read as null in every thread.
std::mutex index_mutex;
std::atomic<uint32_t> generations[kMaxIndexes];
TlsIndex index_high_water = 0;  // indexes below it have been handed out at least once

pthread_rwlock_t callback_lock = PTHREAD_RWLOCK_INITIALIZER;
ThreadEndCallback callbacks[kMaxCallbacks];

pthread_key_t end_key;
bool end_key_ready = false;

__attribute__((tls_model("initial-exec"))) thread_local ThreadState* current = nullptr;

void thread_ending(void* value);

struct EndKeyOwner {
  EndKeyOwner() { end_key_ready = ::pthread_key_create(&end_key, thread_ending) == 0; }
  // Unloading the layer must not leave the C library a destructor in unmapped code.
  ~EndKeyOwner() {
    if (end_key_ready) ::pthread_key_delete(end_key);
    end_key_ready = false;
  }
};
EndKeyOwner end_key_owner;

ThreadState* state_for_write() {
  if (current != nullptr) return current;
  if (!end_key_ready) return nullptr;
  auto* state = static_cast<ThreadState*>(std::calloc(1, sizeof(ThreadState)));
  if (state == nullptr) return nullptr;
  if (::pthread_setspecific(end_key, state) != 0) {
    std::free(state);
    return nullptr;
  }
  current = state;
  return state;
}

void run_callbacks() {
  ::pthread_rwlock_rdlock(&callback_lock);
  ThreadEndCallback copy[kMaxCallbacks];
  std::memcpy(copy, callbacks, sizeof copy);
  for (ThreadEndCallback callback : copy) {
    if (callback != nullptr) callback();
  }
  ::pthread_rwlock_unlock(&callback_lock);
}

void thread_ending(void* value) {
  auto* state = static_cast<ThreadState*>(value);
  run_callbacks();
  // A callback may have stored values again; they go with the state.
  NativeThread* self = state->self;
  if (current == state) current = nullptr;
  std::free(state->slots);
  std::free(state);
  if (self != nullptr) detail::native_thread_ended(self);
}

}  // namespace

namespace detail {

bool watch_current_thread(NativeThread* self) {
  ThreadState* state = state_for_write();
  if (state == nullptr) return false;
  if (self != nullptr) state->self = self;
  return true;
}

NativeThread* current_native_thread() { return current != nullptr ? current->self : nullptr; }

}  // namespace detail

TlsIndex tls_alloc() {
  std::lock_guard<std::mutex> guard(index_mutex);
  for (TlsIndex index = 0; index < kMaxIndexes; ++index) {
    uint32_t generation = generations[index].load(std::memory_order_relaxed);
    if ((generation & 1u) == 0) {
      generations[index].store(generation + 1, std::memory_order_release);
      if (index >= index_high_water) index_high_water = index + 1;
      return index;
    }
  }
  return kTlsInvalidIndex;
}

bool tls_free(TlsIndex index) {
  if (index >= kMaxIndexes) return false;
  std::lock_guard<std::mutex> guard(index_mutex);
  uint32_t generation = generations[index].load(std::memory_order_relaxed);
  if ((generation & 1u) == 0) return false;
  generations[index].store(generation + 1, std::memory_order_release);
  return true;
}

void* tls_get(TlsIndex index) {
  ThreadState* state = current;
  if (state == nullptr || index >= state->capacity) return nullptr;
  const Slot& slot = state->slots[index];
  if (slot.generation != generations[index].load(std::memory_order_acquire)) return nullptr;
  return slot.value;
}

bool tls_set(TlsIndex index, void* value) {
  if (index >= kMaxIndexes) return false;
  uint32_t generation = generations[index].load(std::memory_order_acquire);
  if ((generation & 1u) == 0) return false;
  ThreadState* state = state_for_write();
  if (state == nullptr) return false;
  if (index >= state->capacity) {
    uint32_t capacity = state->capacity == 0 ? 16 : state->capacity;
    while (capacity <= index) capacity *= 2;
    if (capacity > kMaxIndexes) capacity = kMaxIndexes;
    auto* grown = static_cast<Slot*>(std::realloc(state->slots, capacity * sizeof(Slot)));
    if (grown == nullptr) return false;
    std::memset(grown + state->capacity, 0, (capacity - state->capacity) * sizeof(Slot));
    state->slots = grown;
    state->capacity = capacity;
  }
  state->slots[index] = Slot{value, generation};
  return true;
}

bool add_thread_end_callback(ThreadEndCallback callback) {
  if (callback == nullptr) return false;
  ::pthread_rwlock_wrlock(&callback_lock);
  bool added = false;
  bool present = false;
  for (ThreadEndCallback existing : callbacks) present = present || existing == callback;
  for (int i = 0; i < kMaxCallbacks && !present && !added; ++i) {
    if (callbacks[i] == nullptr) {
      callbacks[i] = callback;
      added = true;
    }
  }
  ::pthread_rwlock_unlock(&callback_lock);
  return added;
}

void remove_thread_end_callback(ThreadEndCallback callback) {
  ::pthread_rwlock_wrlock(&callback_lock);
  for (ThreadEndCallback& existing : callbacks) {
    if (existing == callback) existing = nullptr;
  }
  ::pthread_rwlock_unlock(&callback_lock);
}

}  // namespace trelmon::platform
