// Slabs for events and values lists: filled by one thread, emptied by any.
#include "events/EventSlabs.h"

#include <atomic>
#include <cstdlib>

#include "events/ThreadLane.h"

namespace trelmon::domains::mb::userexit {

// The header at the start of every slab.
//
// A slab counts its blocks still in use in `live`, with a large bias while a cursor
// still fills it: live = kFillingBias - blocks freed so far, which cannot reach 0
// however many are freed. When the cursor moves on it adds the blocks it handed
// out and takes the bias away in one step, so that live becomes the number of its
// blocks still in use; whoever brings live to 0 (that step or the last free) hands
// the slab on for reuse. The cursor counts its blocks without an atomic operation,
// and frees on the writer's thread do not contend with it.
struct alignas(16) Slab {
  std::atomic<int64_t> live{0};
  Slab* next = nullptr;  // in a lane's spares or a cursor's reserve
  size_t depth = 0;      // slabs below this one in its lane's spares
  size_t lane = 0;       // the lane of the cursor that filled it last
};

namespace {

constexpr int64_t kFillingBias = int64_t{1} << 40;
constexpr size_t kLanes = 16;
constexpr size_t kHeaderBytes = (sizeof(Slab) + 15) & ~size_t{15};
static_assert(kHeaderBytes + kMaxSlabBlock <= kSlabBytes, "a slab holds its largest block");

// Emptied slabs, pushed by any thread and taken whole by the lane's cursors.
struct alignas(64) Lane {
  std::atomic<Slab*> spares{nullptr};
};
Lane lanes[kLanes];
std::atomic<bool> keeping{false};
std::atomic<uint64_t> allocated{0};

Slab* slabOf(void* block) {
  return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{kSlabBytes} - 1));
}

void freeSlab(Slab* slab) {
  slab->~Slab();
  std::free(slab);
}

// An emptied slab: kept in its lane for reuse, or back to the heap.
void recycle(Slab* slab) {
  if (!keeping.load(std::memory_order_relaxed)) {
    freeSlab(slab);
    return;
  }
  Lane& lane = lanes[slab->lane];
  Slab* head = lane.spares.load(std::memory_order_relaxed);
  do {
    const size_t depth = head != nullptr ? head->depth + 1 : 1;
    if (depth > kMaxSpareSlabs) {
      freeSlab(slab);
      return;
    }
    slab->depth = depth;
    slab->next = head;
  } while (!lane.spares.compare_exchange_weak(head, slab, std::memory_order_release,
                                              std::memory_order_relaxed));
}

void freeChain(Slab* slab) {
  while (slab != nullptr) {
    Slab* next = slab->next;
    freeSlab(slab);
    slab = next;
  }
}

}  // namespace

SlabCursor::SlabCursor() : lane_(threadLane(kLanes)) {}

SlabCursor::~SlabCursor() {
  leaveCurrent();
  while (reserve_ != nullptr) {
    Slab* next = reserve_->next;
    recycle(reserve_);
    reserve_ = next;
  }
}

void* SlabCursor::allocate(size_t bytes) {
  bytes = (bytes + 15) & ~size_t{15};
  if (bytes > kMaxSlabBlock) throw std::bad_alloc();
  if (current_ == nullptr || used_ + bytes > kSlabBytes) nextSlab();
  void* block = reinterpret_cast<char*>(current_) + used_;
  used_ += bytes;
  ++blocks_;
  return block;
}

void SlabCursor::nextSlab() {
  // The next slab first: when the heap has no room, the current one stays in use.
  // The lane's own spares, or else another lane's: threads come and go, and the
  // spares of a thread that ended would otherwise wait for one that takes its lane.
  for (size_t i = 0; i < kLanes && reserve_ == nullptr; ++i) {
    Lane& lane = lanes[(lane_ + i) % kLanes];
    if (lane.spares.load(std::memory_order_relaxed) != nullptr) {
      reserve_ = lane.spares.exchange(nullptr, std::memory_order_acquire);
    }
  }
  Slab* next = reserve_;
  if (next != nullptr) {
    reserve_ = next->next;
  } else {
    void* memory = std::aligned_alloc(kSlabBytes, kSlabBytes);
    if (memory == nullptr) throw std::bad_alloc();
    next = new (memory) Slab();
    allocated.fetch_add(1, std::memory_order_relaxed);
  }
  next->lane = lane_;  // emptied, it comes back to this lane
  next->next = nullptr;
  next->live.store(kFillingBias, std::memory_order_relaxed);
  leaveCurrent();
  current_ = next;
  used_ = kHeaderBytes;
  blocks_ = 0;
}

void SlabCursor::leaveCurrent() {
  if (current_ == nullptr) return;
  const int64_t handedOut = blocks_;
  const int64_t change = handedOut - kFillingBias;
  if (current_->live.fetch_add(change, std::memory_order_acq_rel) + change == 0) recycle(current_);
  current_ = nullptr;
}

void freeSlabBlock(void* block) noexcept {
  Slab* slab = slabOf(block);
  if (slab->live.fetch_sub(1, std::memory_order_acq_rel) == 1) recycle(slab);
}

void keepSpareSlabs(bool keep) { keeping.store(keep, std::memory_order_relaxed); }

void releaseSpareSlabs() {
  for (Lane& lane : lanes) freeChain(lane.spares.exchange(nullptr, std::memory_order_acquire));
}

uint64_t slabsAllocated() { return allocated.load(std::memory_order_relaxed); }

}  // namespace trelmon::domains::mb::userexit
