// A tracking event and the record the tracking library receives for it.
#include "events/TTEvent.h"

#include <cstdio>
#include <cstring>

#include "events/EvsinkLib.h"
#include "support/ConfigManager.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

// Every method's TraceScope names this class with this label.
const char kClassLabel[] = "class trelmon::domains::mb::userexit::TTEvent";

// The hexadecimal rendering of a value is bounded like the 256-byte buffer it always
// had: at most 255 characters, never more.
constexpr size_t kHexCapacity = 255;
// Ends a hexadecimal rendering that ran out of room; its three characters are reserved in the room
// computation below.
const char kCutMark[] = "...";

// Printable here means every byte above 0x20 and not 0x7F, so a space or any control byte sends
// the value to hexadecimal form, while bytes of 0x80 and above pass; an empty value counts as
// printable.
bool isPrintable(const unsigned char* value, uint16_t length) {
  for (uint16_t i = 0; i < length; ++i) {
    if (value[i] <= 0x20 || value[i] == 0x7F) return false;
  }
  return true;
}

// Nodes with a zero length are left out of the printout, even when they have a name.
void logList(const ValueNode* node) {
  for (; node != nullptr; node = node->next) {
    if (node->length == 0) continue;
    Logger::info("", "\t\t%s=%s(%d)", node->name, TTEvent::printable(*node).c_str(),
                 static_cast<int>(node->length));
  }
}

// An empty List gives null, which the record takes as no list at all.
const ValueNode* firstNode(const TTEvent::List& list) {
  return list ? list->getValuesList() : nullptr;
}

}  // namespace

TTEvent::TTEvent(int32_t type) : timestamp_{0, 0}, type_(type) {
  TraceScope trace(kClassLabel, "TTEvent");
  setTimestamp();
}

TTEvent::~TTEvent() { TraceScope trace(kClassLabel, "~TTEvent"); }

void TTEvent::setTimestamp() {
  TraceScope trace(kClassLabel, "setTimestamp");
  // Zeroed first so that an unbound time function leaves the event at 0.0 rather than at an
  // earlier time.
  timestamp_.seconds = 0;
  timestamp_.fraction = 0;
  // Every event made without the function is reported; the library cannot go
  // while events are made (it is unloaded after the callbacks and the writer end).
  if (!EvsinkLib::isBound(EvsinkLib::Function::Time)) {
    Logger::error("", "%s", EvsinkLib::nameOf(EvsinkLib::Function::Time));
    return;
  }
  // The library writes seconds and fraction straight into timestamp_.
  EvsinkLib::WOKA_time(&timestamp_);
  Logger::debug("TTEvent::setTimestamp", "Time=%lu.%lu",
                static_cast<unsigned long>(timestamp_.seconds),
                static_cast<unsigned long>(timestamp_.fraction));
}

void TTEvent::setHorizontalContext(List list) {
  TraceScope trace(kClassLabel, "setHorizontalContext");
  horizontalContext_.swap(list);
}
void TTEvent::setHorizontalLinkId(Text id) {
  TraceScope trace(kClassLabel, "setHorizontalLinkId");
  horizontalLinkId_.swap(id);
}
void TTEvent::setHorizontalStitchIds(List list) {
  TraceScope trace(kClassLabel, "setHorizontalStitchIds");
  horizontalStitchIds_.swap(list);
}
void TTEvent::setTransactionData(List list) {
  TraceScope trace(kClassLabel, "setTransactionData");
  transactionData_.swap(list);
}
void TTEvent::setTransactionId(Text id) {
  TraceScope trace(kClassLabel, "setTransactionId");
  transactionId_.swap(id);
}
void TTEvent::setVerticalContext(List list) {
  TraceScope trace(kClassLabel, "setVerticalContext");
  verticalContext_.swap(list);
}
void TTEvent::setVerticalLinkId(Text id) {
  TraceScope trace(kClassLabel, "setVerticalLinkId");
  verticalLinkId_.swap(id);
}
void TTEvent::setVerticalStitchIds(List list) {
  TraceScope trace(kClassLabel, "setVerticalStitchIds");
  verticalStitchIds_.swap(list);
}

// The record borrows this event's texts and nodes, so it holds only while the event lives and its
// setters are not called; the memset leaves every absent field null or 0.
void TTEvent::fillRecord(EventRecord* record) const {
  std::memset(record, 0, sizeof *record);
  record->type = type_;
  record->timestamp_seconds = timestamp_.seconds;
  record->timestamp_fraction = timestamp_.fraction;
  if (transactionId_) {
    record->transaction_id = transactionId_.get();
    record->transaction_id_length = static_cast<uint16_t>(std::strlen(transactionId_.get()));
  }
  record->transaction_data = firstNode(transactionData_);
  if (horizontalLinkId_) {
    // A caller type is set only with its link id; without one the memset leaves it at 0.
    record->horizontal_caller_type = WOKA_HORIZONTAL_CALLER_TYPE;
    record->horizontal_link_id = horizontalLinkId_.get();
    // The record keeps the length in one byte: longer ids go out with their length
    // modulo 256, as the tracking server has always received them.
    record->horizontal_link_id_length = static_cast<uint8_t>(std::strlen(horizontalLinkId_.get()));
  }
  record->horizontal_stitch_ids = firstNode(horizontalStitchIds_);
  if (verticalLinkId_) {
    record->vertical_caller_type = WOKA_VERTICAL_CALLER_TYPE;
    record->vertical_link_id = verticalLinkId_.get();
    record->vertical_link_id_length = static_cast<uint8_t>(std::strlen(verticalLinkId_.get()));
  }
  record->vertical_stitch_ids = firstNode(verticalStitchIds_);
  record->horizontal_context = firstNode(horizontalContext_);
  record->vertical_context = firstNode(verticalContext_);
  // Events built here are never marked blocked.
  record->blocked = 0;
}

bool TTEvent::send(ConnectionSettings* settings) const {
  TraceScope trace(kClassLabel, "send");
  // Null settings count as done: the caller does not hand the event over again.
  if (settings == nullptr) return true;
  // fillRecord zeroes the record itself, so it needs no initialiser here.
  EventRecord record;
  fillRecord(&record);
  // The logger's own threshold, read without a lock: the writer's thread sends
  // every event through here.
  if (Logger::enabled(LogLevel::Info)) log(record);
  if (!EvsinkLib::isBound(EvsinkLib::Function::Track)) {
    Logger::error("", "%s", EvsinkLib::nameOf(EvsinkLib::Function::Track));
    return true;  // not deliverable now or later: not worth a retry
  }
  // Any non-zero rc gives false so that the caller may retry; an exception from the library is not
  // caught here.
  const int32_t rc = EvsinkLib::WOKA_track(settings, &record);
  if (rc != 0) {
    Logger::warn("", "EVSINK failed to send event [rc=%d]", static_cast<int>(rc));
    return false;
  }
  Logger::debug("", "Event sent successfully");
  return true;
}

// Prints from the record, not from the fields, so the log shows exactly what the library receives,
// truncated one-byte link lengths included.
void TTEvent::log(const EventRecord& record) const {
  TraceScope trace(kClassLabel, "log");
  Logger::info("", "Event:");
  Logger::info("", "\tType=%d", static_cast<int>(record.type));
  Logger::info("", "\tBlocked=%d", static_cast<int>(record.blocked));
  if (record.transaction_id != nullptr) {
    Logger::info("", "\tTransactionID=%s(%d)", record.transaction_id,
                 static_cast<int>(record.transaction_id_length));
  }
  if (record.transaction_data != nullptr) {
    Logger::info("", "\tTransactionData:");
    logList(record.transaction_data);
  }
  Logger::info("", "\tHorizontalCallerType=%d", static_cast<int>(record.horizontal_caller_type));
  if (record.horizontal_link_id != nullptr) {
    Logger::info("", "\tHorizontalLinkID=%s(%d)", record.horizontal_link_id,
                 static_cast<int>(record.horizontal_link_id_length));
  }
  if (record.horizontal_stitch_ids != nullptr) {
    Logger::info("", "\tHorizontalStitchID:");
    logList(record.horizontal_stitch_ids);
  }
  Logger::info("", "\tVerticalCallerType=%d", static_cast<int>(record.vertical_caller_type));
  if (record.vertical_link_id != nullptr) {
    Logger::info("", "\tVerticalLinkID=%s(%d)", record.vertical_link_id,
                 static_cast<int>(record.vertical_link_id_length));
  }
  if (record.vertical_stitch_ids != nullptr) {
    Logger::info("", "\tVerticalStitchID:");
    logList(record.vertical_stitch_ids);
  }
  Logger::info("", "\tTimestamp=%u.%u", static_cast<unsigned>(record.timestamp_seconds),
               static_cast<unsigned>(record.timestamp_fraction));
}

std::string TTEvent::printable(const ValueNode& node) {
  TraceScope trace(kClassLabel, "printable");
  // A value pointer of null gives an empty string whatever its length says.
  if (node.value == nullptr) return std::string();
  if (isPrintable(node.value, node.length)) {
    // Bytes of 0x80 and above pass isPrintable, so they are copied here unchanged.
    return std::string(reinterpret_cast<const char*>(node.value), node.length);
  }
  std::string rendered;
  // With 0xAB bytes each item is "FFFFFFAB ", 9 characters: 28 items fill 252; a 29th that is not
  // the last needs 261 > 252, so "..." makes 255, while exactly 28 bytes end at 252 with no mark.
  // A byte below 0x80, say 0x05, gives just "5 ".
  for (uint16_t i = 0; i < node.length; ++i) {
    char item[16];
    // Each byte as a signed 8-bit number: 0xAB gives "FFFFFFAB ".
    const int asSigned = static_cast<signed char>(node.value[i]);
    std::snprintf(item, sizeof item, "%X ", static_cast<unsigned>(asSigned));
    const size_t itemLength = std::strlen(item);
    const bool last = i + 1 == node.length;
    // Room for the mark is kept only while more bytes follow: the last item may use the full 255
    // because nothing is appended after it, so the result never passes 255 either way.
    const size_t room = last ? kHexCapacity : kHexCapacity - (sizeof kCutMark - 1);
    // Once an item does not fit, the rest are dropped even if shorter ones would fit, so the cut
    // always follows a whole item.
    if (rendered.size() + itemLength > room) {
      rendered += kCutMark;
      break;
    }
    rendered += item;
  }
  return rendered;
}

}  // namespace trelmon::domains::mb::userexit
