// A list of name/value pairs of a tracking event, in the node layout the tracking
// API reads.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tracking/tracking_api.h"

namespace trelmon::domains::mb::userexit {

// Owns its nodes and the copies of their values; names are borrowed and must outlive
// the list (callers pass literals such as "QueueName"). Takes no lock: a list is
// built on one thread and only read once its event is handed to the writer.
//
// The first nodes live in the list itself: an event's lists are built on a broker
// thread and freed on the writer's, and a separate block per node made the
// allocator the largest cost of a callback. Nodes that do not fit get a block each.
class TTValuesList {
 public:
  TTValuesList();
  ~TTValuesList();
  TTValuesList(const TTValuesList&) = delete;
  TTValuesList& operator=(const TTValuesList&) = delete;

  // Appends name with a copy of length bytes of value (kept with a terminating 0 that
  // length does not count). A null name or value is logged and adds nothing.
  void add(const char* name, const void* value, uint16_t length);
  // The first node, or null for an empty list.
  const ValueNode* getValuesList() const;

 private:
  // Room for five short values, as in an output stitch list: every byte of an
  // event is held until the writer's next pass, so the room is kept small.
  static constexpr size_t kInlineBytes = 256;

  // Room for bytes more in the list itself, or null.
  void* takeInline(size_t bytes);
  bool isInline(const void* node) const;

  ValueNode* head_ = nullptr;
  ValueNode* tail_ = nullptr;  // last node, so that appending keeps call order cheaply
  size_t inlineUsed_ = 0;
  alignas(ValueNode) unsigned char inline_[kInlineBytes];
};

}  // namespace trelmon::domains::mb::userexit
