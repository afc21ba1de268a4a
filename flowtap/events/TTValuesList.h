// A list of name/value pairs of a tracking event, in the node layout the tracking
// API reads.
#pragma once
#include <cstdint>

#include "tracking/evsink.h"

namespace trelmon::domains::mb::userexit {

// Owns its nodes and the copies of their values; names are borrowed and must outlive
// the list (callers pass literals such as "QueueName"). Takes no lock: a list is
// built on one thread and only read once its event is handed to the writer.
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
  ValueNode* head_ = nullptr;
  ValueNode* tail_ = nullptr;  // last node, so that appending keeps call order cheaply
};

}  // namespace trelmon::domains::mb::userexit
