// Slabs for events and values lists: filled by one thread, emptied by any.
#include "events/EventSlabs.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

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
  size_t lane = 0;  // the lane of the cursor that filled it last
};

namespace {

constexpr int64_t kFillingBias = int64_t{1} << 40;
constexpr size_t kLanes = 16;
constexpr size_t kHeaderBytes = (sizeof(Slab) + 15) & ~size_t{15};
static_assert(kHeaderBytes + kMaxSlabBlock <= kSlabBytes, "a slab holds its largest block");

// Emptied slabs, given back by any thread and taken one at a time by cursors. The
// lock is taken once per slab (tens of events), never per event.
struct alignas(64) Lane {
  std::mutex mutex;
  std::vector<Slab*> spares;  // guarded by mutex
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
void recycle(Slab* slab) noexcept {
  if (keeping.load(std::memory_order_relaxed)) {
    Lane& lane = lanes[slab->lane];
    try {
      std::lock_guard<std::mutex> hold(lane.mutex);
      if (lane.spares.size() < kMaxSpareSlabs) {
        lane.spares.push_back(slab);
        return;
      }
    } catch (...) {
      // No room to note it: the slab goes back to the heap.
    }
  }
  freeSlab(slab);
}

// A kept slab: the lane's own, or else another lane's (threads come and go, and the
// spares of a thread that ended would otherwise wait for one that takes its lane).
Slab* takeSpare(size_t own) {
  for (size_t i = 0; i < kLanes; ++i) {
    Lane& lane = lanes[(own + i) % kLanes];
    std::lock_guard<std::mutex> hold(lane.mutex);
    if (!lane.spares.empty()) {
      Slab* slab = lane.spares.back();
      lane.spares.pop_back();
      return slab;
    }
  }
  return nullptr;
}

}  // namespace

SlabCursor::SlabCursor() : lane_(threadLane(kLanes)) {}

SlabCursor::~SlabCursor() { leaveCurrent(); }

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
  Slab* next = takeSpare(lane_);
  if (next == nullptr) {
    void* memory = std::aligned_alloc(kSlabBytes, kSlabBytes);
    if (memory == nullptr) throw std::bad_alloc();
    next = new (memory) Slab();
    allocated.fetch_add(1, std::memory_order_relaxed);
  }
  next->lane = lane_;  // emptied, it comes back to this lane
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
  for (Lane& lane : lanes) {
    std::vector<Slab*> spares;
    {
      std::lock_guard<std::mutex> hold(lane.mutex);
      spares.swap(lane.spares);
    }
    for (Slab* slab : spares) freeSlab(slab);
  }
}

uint64_t slabsAllocated() { return allocated.load(std::memory_order_relaxed); }

}  // namespace trelmon::domains::mb::userexit
