// Partitions of the model per thread, and the stripes threads are given.
#include "partitions.h"

#include "model.h"

namespace corbel::detail {

namespace {

// The calling thread's partition; null before its first message and after it ended.
// Trivially destructible, so still readable by calls made late in a thread's exit.
thread_local Partition* mine = nullptr;
// The thread has given its partition back: it is ending.
thread_local bool ended = false;

}  // namespace

size_t nextStripe() {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kStripes;
}

Partition& Partitions::own() {
  if (mine != nullptr) return *mine;
  mine = adopt();
  if (!ended) {
    // Gives the partition back when the thread ends. A thread calling again after
    // that (from a later destructor) keeps the partition it adopts then.
    struct GiveBack {
      Partitions* partitions;
      ~GiveBack() {
        partitions->release(mine);
        mine = nullptr;
        ended = true;
      }
    };
    thread_local GiveBack giveBack{this};
    (void)giveBack;
  }
  return *mine;
}

Partition* Partitions::adopt() {
  std::lock_guard<std::mutex> list(lock_);
  for (const auto& partition : list_) {
    if (!partition->adopted) {
      partition->adopted = true;
      return partition.get();
    }
  }
  list_.push_back(std::make_unique<Partition>());
  list_.back()->adopted = true;
  return list_.back().get();
}

void Partitions::release(Partition* partition) {
  if (partition == nullptr) return;
  std::lock_guard<std::mutex> list(lock_);
  partition->adopted = false;
}

size_t Partitions::count() {
  std::lock_guard<std::mutex> list(lock_);
  return list_.size();
}

// A handle never moves between partitions, and its address is reused only after it
// was freed: asking each partition once, in any order, either finds it or passes a
// moment when it did not exist.
template <typename Has>
Held Partitions::find(Has has) {
  Partition* const first = mine;
  if (first != nullptr) {
    std::unique_lock<PartitionLock> lock(first->lock);
    if (has(*first)) return Held(first, std::move(lock));
  }
  std::lock_guard<std::mutex> list(lock_);
  for (const auto& partition : list_) {
    if (partition.get() == first) continue;
    std::unique_lock<PartitionLock> lock(partition->lock);
    if (has(*partition)) return Held(partition.get(), std::move(lock));
  }
  return Held();
}

Held Partitions::holding(const BrokerElement* element) {
  return find([element](const Partition& p) { return p.elements.contains(element); });
}

Held Partitions::holding(const BrokerMessage* message) {
  return find([message](const Partition& p) { return p.messages.count(message) != 0; });
}

}  // namespace corbel::detail
