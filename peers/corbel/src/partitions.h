// Where the model's locks live: messages in per-thread partitions, the rest under a
// striped reader lock. Internal to libcorbel.
//
// A broker runs its flows on many threads, each working on messages of its own. One
// lock over every message would make those threads queue behind each other on every
// call, so a message and its whole tree live in the partition of the thread that
// created it, under that partition's lock: threads busy with their own messages never
// meet. A handle from another thread is found by asking the other partitions in turn.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pointer_set.h"

struct BrokerElement;
struct BrokerMessage;

namespace corbel::detail {

// Stripes of the striped lock. Each thread is given one, in
// turn, at its first call: up to kStripes threads running side by side never share one.
constexpr size_t kStripes = 16;
size_t nextStripe();
inline size_t threadStripe() {
  thread_local size_t stripe = kStripes;  // none yet
  if (stripe == kStripes) stripe = nextStripe();
  return stripe;
}

// For data read on nearly every call and written seldom (nodes, connections, names,
// exits). A reader locks only its own thread's slot, so readers on different threads
// touch different cache lines; a writer locks every slot, always in the same order.
// Meets the SharedLockable requirements (std::shared_lock, std::unique_lock).
class StripedLock {
 public:
  void lock_shared() { slots_[threadStripe()].mutex.lock(); }
  void unlock_shared() { slots_[threadStripe()].mutex.unlock(); }
  void lock() {
    for (Slot& slot : slots_) slot.mutex.lock();
  }
  void unlock() {
    for (size_t i = kStripes; i-- > 0;) slots_[i].mutex.unlock();
  }

 private:
  struct alignas(64) Slot {
    std::mutex mutex;
  };
  std::array<Slot, kStripes> slots_;
};

// The lock of a partition. Nearly every taking is by the thread that owns the
// partition, uncontended, for the length of one plug-in call: a flag taken with one
// exchange and given back with a plain store costs half what a mutex does (two
// atomic read-modify-writes), on the path of every call. A thread that finds it
// taken (a call on another thread's message) spins briefly, then yields its core
// between tries. Meets the Lockable requirements.
class PartitionLock {
 public:
  void lock() {
    int tries = 0;
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++tries > kSpins) std::this_thread::yield();
      }
    }
  }
  bool try_lock() {
    return !locked_.load(std::memory_order_relaxed) &&
           !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpins = 100;
  std::atomic<bool> locked_{false};
};

// The messages created by one thread, and every element ever added to them (wherever
// the adding thread runs). `lock` guards the registry and the element trees of these
// messages: holding it, a call sees a whole, consistent tree.
struct Partition {
  PartitionLock lock;
  PointerSet<BrokerElement> elements;
  std::unordered_map<const BrokerMessage*, std::unique_ptr<BrokerMessage>> messages;
  bool adopted = false;  // a live thread's own; guarded by Partitions' list lock
};

// A partition found to hold a handle, locked while this lives; false when no
// partition holds the handle.
class Held {
 public:
  Held() = default;
  Held(Partition* partition, std::unique_lock<PartitionLock> lock)
      : partition_(partition), lock_(std::move(lock)) {}
  explicit operator bool() const { return partition_ != nullptr; }
  Partition& partition() const { return *partition_; }

 private:
  Partition* partition_ = nullptr;
  std::unique_lock<PartitionLock> lock_;
};

// Every partition. A thread adopts one at its first message (a free one before a new
// one) and frees it when it ends; its messages stay there, for whoever adopts it next.
// Partitions are never deleted: exits may call late, and handles stay findable.
// Lock order: the list lock, then one partition's lock. Whoever holds a partition's
// lock takes neither the list lock nor another partition's lock.
class Partitions {
 public:
  // The calling thread's partition.
  Partition& own();
  // The partition holding the handle, locked (the caller's own is asked first).
  Held holding(const BrokerElement* element);
  Held holding(const BrokerMessage* message);

  size_t count();

  // Calls visit(partition) for every partition, each under its lock in turn.
  template <typename Visit>
  void forEach(Visit visit) {
    std::lock_guard<std::mutex> list(lock_);
    for (const auto& partition : list_) {
      std::lock_guard<PartitionLock> lock(partition->lock);
      visit(*partition);
    }
  }

 private:
  template <typename Has>
  Held find(Has has);
  Partition* adopt();
  void release(Partition* partition);

  std::mutex lock_;  // guards list_ and every partition's `adopted`
  std::vector<std::unique_ptr<Partition>> list_;
};

}  // namespace corbel::detail
