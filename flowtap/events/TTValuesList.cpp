// Name/value pairs of a tracking event.
#include "events/TTValuesList.h"

#include <cstring>
#include <memory>

#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {
const char kClassLabel[] = "class trelmon::domains::mb::userexit::TTValuesList";
}

TTValuesList::TTValuesList() { TraceScope trace(kClassLabel, "TTValuesList"); }

TTValuesList::~TTValuesList() {
  TraceScope trace(kClassLabel, "~TTValuesList");
  ValueNode* node = head_;
  while (node != nullptr) {
    ValueNode* next = node->next;
    delete[] node->value;
    delete node;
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
  std::unique_ptr<unsigned char[]> copy(new unsigned char[static_cast<size_t>(length) + 1]());
  std::memcpy(copy.get(), value, length);
  ValueNode* node = new ValueNode();
  node->next = nullptr;
  node->name = name;
  node->value = copy.release();
  node->length = length;
  if (tail_ == nullptr) {
    head_ = node;
  } else {
    tail_->next = node;
  }
  tail_ = node;
}

const ValueNode* TTValuesList::getValuesList() const {
  TraceScope trace(kClassLabel, "getValuesList");
  return head_;
}

}  // namespace trelmon::domains::mb::userexit
