// BrokerInfo: names of the broker, its execution group and queue manager.
#include "broker/BrokerInfo.h"

#include "broker/BrokerBuffer.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

const char kClassLabel[] = "class trelmon::domains::mb::userexit::BrokerInfo";

constexpr int32_t kNameUnits = 256;

// A buffer handed to the broker, with the capacity we gave it. The record's own
// capacity field is the broker's to write, so it is never trusted for our bounds.
struct NameBuffer {
  SharedUcsString units;
  int32_t capacity = 0;
};

// Points slot at a new zero-filled buffer of capacity units. Throws std::bad_alloc
// when memory is short, as every allocation of the plug-in does; the entry point
// the broker called catches it.
void prepareSlot(BrokerString* slot, NameBuffer* buffer, int32_t capacity) {
  buffer->units = allocateBrokerBuffer<BrokerChar>(capacity);
  buffer->capacity = capacity;
  slot->buffer = buffer->units.get();
  slot->capacity = capacity;
  slot->delivered = 0;
  slot->whole = 0;
}

// The information records carry their sizes in the slots: a call that answers 22
// or cuts a name short is asked once more, each cut slot enlarged to its whole
// length plus one.

// Enlarges a slot the broker cut short to its whole length plus one. Returns false
// when the whole length is unusable; *enlarged tells whether it grew.
bool enlargeIfCut(BrokerString* slot, NameBuffer* buffer, bool* enlarged) {
  if (slot->delivered >= slot->whole) return true;
  if (!isUsableBrokerSize(slot->whole)) return false;
  *enlarged = true;
  prepareSlot(slot, buffer, slot->whole + 1);
  return true;
}

// The buffer's text, terminated within its capacity whatever the broker wrote.
SharedString slotText(const NameBuffer& buffer, MbsMemo* memo = nullptr) {
  buffer.units[buffer.capacity - 1] = 0;
  return memo != nullptr ? memo->toMbs(buffer.units.get()) : CciString::toMbs(buffer.units.get());
}

}  // namespace

BrokerInfo::BrokerInfo() {
  TraceScope trace(kClassLabel, "BrokerInfo");
  NameBuffer buffers[3];
  BrokerInfoRecord record{};
  record.version = BROKER_INFO_VERSION;
  BrokerString* slots[3] = {&record.brokerName, &record.executionGroupName,
                            &record.queueManagerName};
  for (int i = 0; i < 3; ++i) {
    prepareSlot(slots[i], &buffers[i], kNameUnits);
  }
  int rc = 0;
  cciGetBrokerInfo(&rc, &record);
  if (rc != CCI_SUCCESS && rc != CCI_BUFFER_TOO_SMALL) return;
  bool enlarged = rc == CCI_BUFFER_TOO_SMALL;  // asked again, with what the slots say
  for (int i = 0; i < 3; ++i) {
    if (!enlargeIfCut(slots[i], &buffers[i], &enlarged)) return;
  }
  if (enlarged) {
    rc = 0;
    cciGetBrokerInfo(&rc, &record);
    if (rc != CCI_SUCCESS) return;
  }
  brokerName_ = slotText(buffers[0]);
  executionGroupName_ = slotText(buffers[1]);
  queueManagerName_ = slotText(buffers[2]);
}

BrokerInfo::~BrokerInfo() { TraceScope trace(kClassLabel, "~BrokerInfo"); }

SharedString BrokerInfo::getBrokerName() const {
  TraceScope trace(kClassLabel, "getBrokerName");
  return brokerName_;
}

SharedString BrokerInfo::getExecutionGroupName() const {
  TraceScope trace(kClassLabel, "getExecutionGroupName");
  return executionGroupName_;
}

SharedString BrokerInfo::getQueueManagerName() const {
  TraceScope trace(kClassLabel, "getQueueManagerName");
  return queueManagerName_;
}

SharedString BrokerInfo::getMessageFlowName(BrokerNode* node, MbsMemo* memo) {
  TraceScope trace("BrokerInfo::getMessageFlowName");
  if (node == nullptr) return SharedString();
  NameBuffer buffer;
  NodeInfoRecord record{};
  record.version = BROKER_INFO_VERSION;
  record.detail[0] = NODE_INFO_DETAIL_WORD0;
  record.detail[1] = NODE_INFO_DETAIL_WORD1;
  prepareSlot(&record.messageFlowName, &buffer, kNameUnits);
  int rc = 0;
  cniGetBrokerInfo(&rc, node, &record);
  if (rc != CCI_SUCCESS && rc != CCI_BUFFER_TOO_SMALL) return SharedString();
  bool enlarged = rc == CCI_BUFFER_TOO_SMALL;
  if (!enlargeIfCut(&record.messageFlowName, &buffer, &enlarged)) return SharedString();
  if (enlarged) {
    rc = 0;
    cniGetBrokerInfo(&rc, node, &record);
    if (rc != CCI_SUCCESS) return SharedString();
  }
  return slotText(buffer, memo);
}

}  // namespace trelmon::domains::mb::userexit
