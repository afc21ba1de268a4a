// A set of non-null pointers in one open-addressed table. Internal to libcorbel.
//
// Every plug-in call checks that its element handle is one the broker made and has
// not freed, so the check is on the path of every call. A node-based hash set made it
// cost a division by a prime and a pointer chase per call; here a handle is found
// with one multiplication and, nearly always, one or two adjacent slots.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corbel::detail {

template <typename T>
class PointerSet {
 public:
  // Null is never in the set (an empty slot holds null).
  bool contains(const T* pointer) const {
    if (size_ == 0 || pointer == nullptr) return false;
    for (size_t i = home(pointer);; i = (i + 1) & mask()) {
      if (slots_[i] == pointer) return true;
      if (slots_[i] == nullptr) return false;
    }
  }

  // Adds pointer; nothing when it is there already or null.
  void insert(const T* pointer) {
    if (pointer == nullptr) return;
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t i = home(pointer);
    for (; slots_[i] != nullptr; i = (i + 1) & mask()) {
      if (slots_[i] == pointer) return;
    }
    slots_[i] = pointer;
    ++size_;
  }

  // Removes pointer if it is there. The entries after it in its run move back into
  // the gap where their home allows, so lookups never meet a hole inside a run.
  void erase(const T* pointer) {
    if (size_ == 0 || pointer == nullptr) return;
    size_t gap = home(pointer);
    for (; slots_[gap] != pointer; gap = (gap + 1) & mask()) {
      if (slots_[gap] == nullptr) return;
    }
    for (size_t next = (gap + 1) & mask(); slots_[next] != nullptr; next = (next + 1) & mask()) {
      const size_t wanted = home(slots_[next]);
      // An entry whose home lies cyclically in (gap, next] is still reachable.
      const bool stays = gap <= next ? (gap < wanted && wanted <= next)
                                     : (gap < wanted || wanted <= next);
      if (stays) continue;
      slots_[gap] = slots_[next];
      gap = next;
    }
    slots_[gap] = nullptr;
    --size_;
  }

  void clear() {
    slots_.clear();
    shift_ = 64;
    size_ = 0;
  }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kFirstSlots = 64;  // a power of two, as every size is

  size_t mask() const { return slots_.size() - 1; }
  // Fibonacci hashing: the high bits of the product, so that the pointers'
  // alignment (their low bits all zero) does not crowd them into a few slots.
  size_t home(const T* pointer) const {
    const uint64_t product = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)) *
                             UINT64_C(0x9E3779B97F4A7C15);
    return static_cast<size_t>(product >> shift_);
  }

  void grow() {
    std::vector<const T*> old(slots_.empty() ? kFirstSlots : slots_.size() * 2, nullptr);
    old.swap(slots_);
    shift_ = 64;
    for (size_t n = slots_.size(); n > 1; n >>= 1) --shift_;
    for (const T* pointer : old) {
      if (pointer == nullptr) continue;
      size_t i = home(pointer);
      while (slots_[i] != nullptr) i = (i + 1) & mask();
      slots_[i] = pointer;
    }
  }

  std::vector<const T*> slots_;
  unsigned shift_ = 64;  // 64 - log2(slot count)
  size_t size_ = 0;
};

}  // namespace corbel::detail
