// Name/value pairs of a tracking event.
#include "events/TTValuesList.h"

#include <cstring>
#include <memory>
#include <new>

#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {
// Spelled out in full here so that each trace line names the class the same way, without depending
// on what typeid or the compiler would print.
const char kClassLabel[] = "class trelmon::domains::mb::userexit::TTValuesList";
}

TTValuesList::TTValuesList() { TraceScope trace(kClassLabel, "TTValuesList"); }

// Nodes are freed with operator delete because add() got them from operator new as one block with
// their value. Nodes inside inline_ are only skipped, since their storage ends with the list
// itself.
TTValuesList::~TTValuesList() {
  TraceScope trace(kClassLabel, "~TTValuesList");
  ValueNode* node = head_;
  while (node != nullptr) {
    ValueNode* next = node->next;
    if (!isInline(node)) ::operator delete(node);  // the node and its value are one block
    node = next;
  }
}

void TTValuesList::add(const char* name, const void* value, uint16_t length) {
  TraceScope trace(kClassLabel, "add");
  if (name == nullptr) {
    Logger::error("TTValuesList::add", "Name is null");
    return;
  }
  if (value == nullptr) {
    Logger::error("TTValuesList::add", "Value is null");
    return;
  }
  // One piece: the node, then the value's bytes and a terminating 0.
  const size_t bytes = sizeof(ValueNode) + static_cast<size_t>(length) + 1;
  void* block = takeInline(bytes);
  if (block == nullptr) block = ::operator new(bytes);
  ValueNode* node = new (block) ValueNode();
  auto* copy = static_cast<unsigned char*>(block) + sizeof(ValueNode);
  std::memcpy(copy, value, length);
  copy[length] = 0;
  node->next = nullptr;
  node->name = name;
  node->value = copy;
  node->length = length;
  // An empty list has no tail, so its first node becomes the head. Later nodes hang off the tail,
  // which keeps the nodes in call order.
  if (tail_ == nullptr) {
    head_ = node;
  } else {
    tail_->next = node;
  }
  tail_ = node;
}

void* TTValuesList::takeInline(size_t bytes) {
  // Rounds up to a multiple of the node's alignment, which is a power of two, so the next inline
  // node is aligned too. With an alignment of 8, 43 bytes become 48.
  const size_t aligned = (bytes + alignof(ValueNode) - 1) & ~(alignof(ValueNode) - 1);
  // Compared against the room left rather than inlineUsed_ + aligned. inlineUsed_ never passes
  // kInlineBytes, so the subtraction cannot wrap. A node that misses goes to the heap, and a
  // smaller later one may still fit inline.
  if (aligned > kInlineBytes - inlineUsed_) return nullptr;
  void* place = inline_ + inlineUsed_;
  inlineUsed_ += aligned;
  return place;
}

// A node is inline exactly when its address falls within inline_. The destructor relies on this to
// tell the two kinds of node apart.
bool TTValuesList::isInline(const void* node) const {
  const auto at = reinterpret_cast<uintptr_t>(node);
  const auto start = reinterpret_cast<uintptr_t>(inline_);
  return at >= start && at < start + kInlineBytes;
}

const ValueNode* TTValuesList::getValuesList() const {
  TraceScope trace(kClassLabel, "getValuesList");
  return head_;
}

}  // namespace trelmon::domains::mb::userexit
