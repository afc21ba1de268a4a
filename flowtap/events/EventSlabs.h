// Memory for the events and values lists that broker threads make, in slabs that a
// thread fills in order and that are used again once every block in them is freed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>

namespace trelmon::domains::mb::userexit {

// Why slabs: a broker thread makes a second's worth of events, the writer frees them
// all at its next pass, and the heap then gives the memory back to the system, so
// the next second's events fault in and clear fresh pages again: the largest single
// cost of a callback. A slab is kept once its last block is freed and filled again
// from its start, so its memory stays mapped and is reused in the order it was used.
// (A pool of single blocks kept the pages too, but handed them out in an order that
// touched a new page for nearly every event.)

struct Slab;

// Slab size: blocks carry no header, their slab is found from their address.
inline constexpr size_t kSlabBytes = 64 * 1024;
// Larger blocks come from the heap.
inline constexpr size_t kMaxSlabBlock = 4096;
// Emptied slabs a lane keeps for reuse at most (the rest go back to the heap).
inline constexpr size_t kMaxSpareSlabs = 1024;

// The allocating side, one for each thread that makes events; not thread-safe. The
// blocks it hands out may be freed on any thread (freeSlabBlock), also after the
// cursor is gone.
class SlabCursor {
 public:
  SlabCursor();
  // Leaves the current slab to its blocks: it is emptied by their frees.
  ~SlabCursor();
  SlabCursor(const SlabCursor&) = delete;
  SlabCursor& operator=(const SlabCursor&) = delete;

  // bytes (at most kMaxSlabBlock) aligned to 16; throws std::bad_alloc.
  void* allocate(size_t bytes);

 private:
  void nextSlab();
  // Hands the current slab over to its blocks: the last of them to be freed (or this
  // call, when none is left) passes the slab on for reuse.
  void leaveCurrent();
  Slab* current_ = nullptr;
  size_t used_ = 0;         // bytes of current_ handed out, its header included
  uint32_t blocks_ = 0;     // blocks of current_ handed out
  size_t lane_;             // the lane (of the thread that made the cursor)
};

// Frees a block that a SlabCursor handed out; any thread.
void freeSlabBlock(void* block) noexcept;
// Whether emptied slabs are kept for reuse (while an exit instance runs) or go
// straight back to the heap; false at first.
void keepSpareSlabs(bool keep);
// Gives every kept slab back to the heap.
void releaseSpareSlabs();
// Slabs taken from the heap so far (the reuse can be seen in it).
uint64_t slabsAllocated();

// A standard allocator over a cursor, for boost::allocate_shared: the object and its
// count are one block of the cursor's slab. Only allocate() uses the cursor.
template <typename T>
class SlabAllocator {
 public:
  typedef T value_type;

  explicit SlabAllocator(SlabCursor& cursor) noexcept : cursor_(&cursor) {}
  template <typename U>
  SlabAllocator(const SlabAllocator<U>& other) noexcept : cursor_(other.cursor_) {}  // NOLINT

  T* allocate(size_t count) {
    if (!fits(count)) return static_cast<T*>(::operator new(count * sizeof(T)));
    return static_cast<T*>(cursor_->allocate(count * sizeof(T)));
  }
  void deallocate(T* pointer, size_t count) noexcept {
    if (!fits(count)) {
      ::operator delete(pointer);
      return;
    }
    freeSlabBlock(pointer);
  }

  template <typename U>
  bool operator==(const SlabAllocator<U>& other) const noexcept { return cursor_ == other.cursor_; }
  template <typename U>
  bool operator!=(const SlabAllocator<U>& other) const noexcept { return cursor_ != other.cursor_; }

 private:
  template <typename U>
  friend class SlabAllocator;
  static bool fits(size_t count) {
    return alignof(T) <= 16 && count <= kMaxSlabBlock / sizeof(T);
  }
  SlabCursor* cursor_;
};

}  // namespace trelmon::domains::mb::userexit
