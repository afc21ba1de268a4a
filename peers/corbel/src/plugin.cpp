// The plug-in functions over the in-memory broker.
#include <cstdio>
#include <cstring>
#include <exception>
#include <shared_mutex>
#include <string_view>

#include "model.h"

using corbel::Function;
using corbel::detail::Call;
using corbel::detail::findNode;
using corbel::detail::Held;
using corbel::detail::State;
using corbel::detail::state;

namespace {

// The topology: nodes, connections, names and exits.
using ReadLock = std::shared_lock<corbel::detail::StripedLock>;
using WriteLock = std::unique_lock<corbel::detail::StripedLock>;

// The partition holding the element, locked.
Held holding(const BrokerElement* element) { return state().partitions.holding(element); }

// Length of a NUL-terminated UTF-16 text.
size_t unitLength(const BrokerChar* text) {
  // Counts UTF-16 units up to the zero unit, which is not counted. The text must be non-null, so
  // callers check for null before measuring.
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// name: the name searched for with its length, measured once per search rather than
// again for every child compared.
bool matches(const BrokerElement* e, int32_t mode, int32_t type, std::u16string_view name) {
  // With CCI_MATCH_TYPE set, a requested type of CCI_ELEMENT_ANY still matches every element. With
  // neither mode bit set, every element matches, so a search returns the first child or next
  // sibling there is.
  if ((mode & CCI_MATCH_TYPE) != 0 && type != CCI_ELEMENT_ANY && e->type != type) return false;
  if ((mode & CCI_MATCH_NAME) != 0 && std::u16string_view(e->name) != name) return false;
  return true;
}

// Fills one string slot of an information record; a slot without a buffer only
// learns the whole length. Cut short when the buffer is too small.
void fillSlot(BrokerString* slot, const std::u16string& value) {
  // Example: a 7-unit value in a slot of capacity 5 delivers 4 units plus a zero terminator and
  // keeps whole at 7, so the caller sees the cut by comparing delivered with whole. Capacity 1
  // delivers only the terminator.
  const int32_t whole = static_cast<int32_t>(value.size());
  slot->whole = whole;
  slot->delivered = 0;
  // delivered was reset above, so a slot without a buffer reports 0 delivered beside the real
  // whole length.
  if (slot->buffer == nullptr || slot->capacity <= 0) return;
  const int32_t delivered = whole < slot->capacity - 1 ? whole : slot->capacity - 1;
  std::memcpy(slot->buffer, value.data(), static_cast<size_t>(delivered) * sizeof(BrokerChar));
  slot->buffer[delivered] = 0;
  slot->delivered = delivered;
}

// A value of fixed size (date, GMT time) of an element holding that kind of value.
template <typename Value>
Value fixedValue(Function function, int* rc, BrokerElement* element, ValueKind kind,
                 Value BrokerElement::*field, Value none) {
  Call call(function, rc, {});
  // answer()'s int result is dropped because a fixed result cannot be a date or time. An injected
  // fault here always yields `none` with the injected code.
  if (call.injected()) {
    call.answer();
    return none;
  }
  // The partition stays locked until return, so the kind check and the field copy see one state of
  // the element. An unknown handle is never dereferenced.
  const Held held = holding(element);
  const BrokerElement* e = element;
  if (!held) {
    call.fail(CCI_INVALID_OBJECT);
    return none;
  }
  // An element holding another kind of value, or none, answers CCI_NO_VALUE; nothing is converted.
  if (e->kind != kind) {
    call.fail(CCI_NO_VALUE);
    return none;
  }
  call.succeed();
  return e->*field;
}

BrokerNode* connectionEnd(Function function, int* rc, BrokerConnection* connection,
                          bool source) {
  Call call(function, rc, {});
  if (call.injected()) {
    call.answer();
    return nullptr;
  }
  State& s = state();
  // A shared lock on the calling thread's stripe only, so lookups from many flow threads do not
  // contend; a writer from the control interface waits for it.
  ReadLock lock(s.topology);
  auto found = s.connections.find(connection);
  if (found == s.connections.end()) {
    call.fail(CCI_INVALID_OBJECT);
    return nullptr;
  }
  BrokerNode* node = source ? found->second->source : found->second->target;
  // A known connection with an unset end answers CCI_NOT_FOUND, while an unknown connection handle
  // answers CCI_INVALID_OBJECT.
  if (node == nullptr) {
    call.fail(CCI_NOT_FOUND);
    return nullptr;
  }
  call.succeed();
  return node;
}

BrokerElement* search(Function function, int* rc, BrokerElement* element, int32_t mode,
                      int32_t type, const BrokerChar* name, bool firstChild) {
  Call call(function, rc, {});
  if (call.injected()) {
    call.answer();
    return nullptr;
  }
  // A name is required only when matching by name. When only the type is matched, name may be null
  // and is ignored.
  if ((mode & CCI_MATCH_NAME) != 0 && name == nullptr) {
    call.fail(CCI_INVALID_ARGUMENT);
    return nullptr;
  }
  // The element's partition stays locked during the walk below, so no thread can relink its
  // children or siblings mid-search.
  const Held held = holding(element);
  const BrokerElement* e = element;
  if (!held) {
    call.fail(CCI_INVALID_OBJECT);
    return nullptr;
  }
  // Success is set before searching, so running off the end returns null with CCI_SUCCESS: null
  // alone means no match, not an error.
  call.succeed();
  const std::u16string_view wanted = name != nullptr ? std::u16string_view(name, unitLength(name))
                                                    : std::u16string_view();
  // The first-child search starts at the element's first child. The sibling search starts after
  // the element itself, so the element passed in is never a candidate.
  for (BrokerElement* c = firstChild ? e->first : e->next; c != nullptr; c = c->next) {
    if (matches(c, mode, type, wanted)) return c;
  }
  return nullptr;
}

int32_t elementText(Function function, int* rc, BrokerElement* element, BrokerChar* buffer,
                    int32_t capacity, bool name) {
  // The caller's capacity is recorded as this call's size, before any fault is taken.
  Call call(function, rc, {capacity});
  // An injected CCI_BUFFER_TOO_SMALL without a fixed result falls through to the real lookup, so
  // deliver reports the true size needed. Every other fault is answered here.
  if (call.injected() && !call.wantsRealSize()) return call.answer();
  const Held held = holding(element);
  const BrokerElement* e = element;
  if (!held) return call.fail(CCI_INVALID_OBJECT);
  // The name is delivered whatever the element's value kind. The character value needs
  // ValueKind::Character.
  if (name) return call.deliver(e->name, buffer, capacity);
  if (e->kind != ValueKind::Character) return call.fail(CCI_NO_VALUE);
  return call.deliver(e->characters, buffer, capacity);
}

// No exception leaves the plug-in interface: a failure inside (memory short, a
// model error) answers CCI_FAILURE with the function's empty result, and is
// reported on standard error.
template <typename Result, typename Body>
Result guarded(int* rc, const char* function, Result none, Body body) noexcept {
  // Each exported function below runs its body through here, so nothing thrown inside reaches the
  // C caller.
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corbel: %s failed: %s\n", function, e.what());
  } catch (...) {
    std::fprintf(stderr, "corbel: %s failed\n", function);
  }
  // rc is checked for null here, since the failure can come before any use of it. The caller sees
  // only CCI_FAILURE and `none`; the reason goes to standard error.
  if (rc != nullptr) *rc = CCI_FAILURE;
  return none;
}

template <typename Body>
void guarded(int* rc, const char* function, Body body) noexcept {
  // The void form wraps the body in one returning 0 and discards that result, so void functions
  // share the same catches and failure code.
  guarded(rc, function, 0, [&] {
    body();
    return 0;
  });
}

}  // namespace

extern "C" {

void cciRegisterUserExit(int* rc, const BrokerChar* exitName, void* context,
                         const UserExitFunctionTable* table) {
  guarded(rc, "cciRegisterUserExit", [&] {
    // Checks run in this order: injected fault, null name, name syntax, function table, duplicate
    // name. The first that fails sets rc, and nothing is registered.
    Call call(Function::RegisterUserExit, rc, {});
    if (call.injected()) {
      call.answer();
      return;
    }
    if (exitName == nullptr) {
      call.fail(CCI_INVALID_EXIT_NAME);
      return;
    }
    // Example: "trace.exit-1" passes. An empty name, a 65-unit name or one containing a space
    // fails with CCI_INVALID_EXIT_NAME.
    const std::u16string name(exitName);
    // A name is 1 to 64 letters, digits, '_', '-' or '.'.
    bool valid = !name.empty() && name.size() <= 64;
    for (char16_t c : name) {
      valid = valid && ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                        (c >= u'0' && c <= u'9') || c == u'_' || c == u'-' || c == u'.');
    }
    if (!valid) {
      call.fail(CCI_INVALID_EXIT_NAME);
      return;
    }
    // The eyecatcher's first four bytes must match exactly, and the version must equal
    // USER_EXIT_TABLE_VERSION. A null table fails with the same code.
    if (table == nullptr || std::memcmp(table->eyecatcher, USER_EXIT_TABLE_EYECATCHER, 4) != 0 ||
        table->version != USER_EXIT_TABLE_VERSION) {
      call.fail(CCI_INVALID_ARGUMENT);
      return;
    }
    State& s = state();
    // The duplicate check and the push run under one exclusive lock, so two threads registering
    // the same name cannot both succeed.
    WriteLock lock(s.topology);
    for (const auto& exit : s.exits) {
      if (exit.name == name) {
        call.fail(CCI_DUPLICATE_EXIT);
        return;
      }
    }
    corbel::RegisteredExit exit;
    exit.name = name;
    exit.context = context;
    // The table is copied into the entry by value, so the caller's table need not outlive the
    // call. The context pointer is kept as given.
    exit.table = *table;
    s.exits.push_back(exit);
    call.succeed();
  });
}

BrokerNode* cciGetSourceNode(int* rc, BrokerConnection* connection) {
  return guarded<BrokerNode*>(rc, "cciGetSourceNode", nullptr, [&]() -> BrokerNode* {
    return connectionEnd(Function::GetSourceNode, rc, connection, true);
  });
}

BrokerNode* cciGetTargetNode(int* rc, BrokerConnection* connection) {
  return guarded<BrokerNode*>(rc, "cciGetTargetNode", nullptr, [&]() -> BrokerNode* {
    return connectionEnd(Function::GetTargetNode, rc, connection, false);
  });
}

int32_t cciGetNodeType(int* rc, BrokerNode* node, BrokerChar* buffer, int32_t capacity) {
  return guarded(rc, "cciGetNodeType", 0, [&]() -> int32_t {
    Call call(Function::GetNodeType, rc, {capacity});
    if (call.injected() && !call.wantsRealSize()) return call.answer();
    State& s = state();
    // findNode needs the topology lock held, as here. The type name is delivered while it is still
    // held.
    ReadLock lock(s.topology);
    BrokerNode* n = findNode(s, node);
    if (n == nullptr) return call.fail(CCI_INVALID_OBJECT);
    return call.deliver(n->typeName, buffer, capacity);
  });
}

int32_t cciGetNodeAttribute(int* rc, BrokerNode* node, const BrokerChar* name, BrokerChar* buffer,
                            int32_t capacity) {
  return guarded(rc, "cciGetNodeAttribute", 0, [&]() -> int32_t {
    Call call(Function::GetNodeAttribute, rc, {capacity});
    if (call.injected() && !call.wantsRealSize()) return call.answer();
    // The attribute name is checked before the node, so a null name answers CCI_INVALID_ARGUMENT
    // even for an unknown node.
    if (name == nullptr) return call.fail(CCI_INVALID_ARGUMENT);
    State& s = state();
    ReadLock lock(s.topology);
    BrokerNode* n = findNode(s, node);
    if (n == nullptr) return call.fail(CCI_INVALID_OBJECT);
    // Attributes are searched in stored order, and the first with an equal name is delivered.
    // compare reads name up to its zero terminator.
    for (const auto& attribute : n->attributes) {
      if (attribute.first.compare(name) == 0) return call.deliver(attribute.second, buffer, capacity);
    }
    return call.fail(CCI_NOT_FOUND);
  });
}

void cciGetBrokerInfo(int* rc, BrokerInfoRecord* record) {
  guarded(rc, "cciGetBrokerInfo", [&] {
    // Sizes come from the three slots' capacities, or zeros when record is null. They are taken
    // before the record is validated.
    Call call(Function::GetBrokerInfo, rc,
              {record ? record->brokerName.capacity : 0,
               record ? record->executionGroupName.capacity : 0,
               record ? record->queueManagerName.capacity : 0});
    if (call.injected()) {
      call.answer();
      return;
    }
    if (record == nullptr || record->version != BROKER_INFO_VERSION) {
      call.fail(CCI_INVALID_ARGUMENT);
      return;
    }
    State& s = state();
    // All three names are filled under one read lock, so they match one state of the names even
    // while the control interface changes them.
    ReadLock lock(s.topology);
    fillSlot(&record->brokerName, s.brokerName);
    fillSlot(&record->executionGroupName, s.executionGroupName);
    fillSlot(&record->queueManagerName, s.queueManagerName);
    call.succeed();
  });
}

void cniGetBrokerInfo(int* rc, BrokerNode* node, NodeInfoRecord* record) {
  guarded(rc, "cniGetBrokerInfo", [&] {
    Call call(Function::NodeGetBrokerInfo, rc,
              {record ? record->nodeName.capacity : 0, record ? record->nodeTypeName.capacity : 0,
               record ? record->messageFlowName.capacity : 0});
    if (call.injected()) {
      call.answer();
      return;
    }
    if (record == nullptr || record->version != BROKER_INFO_VERSION) {
      call.fail(CCI_INVALID_ARGUMENT);
      return;
    }
    State& s = state();
    ReadLock lock(s.topology);
    // The record is validated before the node lookup, so a bad record with an unknown node answers
    // CCI_INVALID_ARGUMENT.
    BrokerNode* n = findNode(s, node);
    if (n == nullptr) {
      call.fail(CCI_INVALID_OBJECT);
      return;
    }
    fillSlot(&record->nodeName, n->nodeName);
    fillSlot(&record->nodeTypeName, n->typeName);
    fillSlot(&record->messageFlowName, n->flowName);
    call.succeed();
  });
}

int32_t cciMbsToUcs(int* rc, const char* text, BrokerChar* buffer, int32_t capacity,
                    int32_t codepage) {
  return guarded(rc, "cciMbsToUcs", 0, [&]() -> int32_t {
    Call call(Function::MbsToUcs, rc, {capacity});
    if (call.injected() && !call.wantsRealSize()) return call.answer();
    // Only UTF-8 is accepted, and the codepage is checked before the text. A null text with
    // another codepage answers CCI_INVALID_CODEPAGE.
    if (codepage != CCI_CODEPAGE_UTF8) return call.fail(CCI_INVALID_CODEPAGE);
    if (text == nullptr) return call.fail(CCI_INVALID_ARGUMENT);
    // ASCII text (every name the plug-ins look up) converts unit for unit, with no
    // intermediate strings.
    size_t length = 0;
    bool ascii = true;
    // One pass measures the text and tests every byte. Example: "Body" is 4 bytes below 0x80, so
    // deliverAscii widens each byte to one unit. Any byte of 0x80 or more sends the whole text
    // through utf8ToUtf16.
    for (; text[length] != '\0'; ++length) ascii = ascii && static_cast<unsigned char>(text[length]) < 0x80;
    if (ascii) return call.deliverAscii(text, length, buffer, capacity);
    std::u16string converted;
    // Text that does not convert as UTF-8 answers CCI_INVALID_DATA with 0.
    if (!corbel::utf8ToUtf16(std::string(text, length), &converted)) return call.fail(CCI_INVALID_DATA);
    return call.deliver(converted, buffer, capacity);
  });
}

int32_t cciUcsToMbs(int* rc, const BrokerChar* text, char* buffer, int32_t capacity,
                    int32_t codepage) {
  return guarded(rc, "cciUcsToMbs", 0, [&]() -> int32_t {
    Call call(Function::UcsToMbs, rc, {capacity});
    if (call.injected() && !call.wantsRealSize()) return call.answer();
    if (codepage != CCI_CODEPAGE_UTF8) return call.fail(CCI_INVALID_CODEPAGE);
    if (text == nullptr) return call.fail(CCI_INVALID_ARGUMENT);
    const size_t length = unitLength(text);
    bool ascii = true;
    // The test stops at the first unit of 0x80 or more, and the whole text then goes through
    // utf16ToUtf8.
    for (size_t i = 0; i < length && ascii; ++i) ascii = text[i] < 0x80;
    if (ascii) {
      // Every unit is one byte: narrowed in place, with no intermediate strings.
      std::string narrow;
      // Texts of up to 256 units are narrowed on the stack; longer ones, such as 300 units, go
      // into a heap string sized to fit. units holds no terminator, because deliverBytes is asked
      // to terminate the buffer.
      char small[256];
      char* units = small;
      if (length > sizeof small) {
        narrow.resize(length);
        units = &narrow[0];
      }
      for (size_t i = 0; i < length; ++i) units[i] = static_cast<char>(text[i]);
      return call.deliverBytes(units, length, buffer, capacity, true);
    }
    std::string converted;
    if (!corbel::utf16ToUtf8(std::u16string(text, length), &converted)) {
      return call.fail(CCI_INVALID_DATA);
    }
    return call.deliverBytes(converted, buffer, capacity, true);
  });
}

BrokerElement* cniRootElement(int* rc, BrokerMessage* message) {
  return guarded<BrokerElement*>(rc, "cniRootElement", nullptr, [&]() -> BrokerElement* {
    Call call(Function::RootElement, rc, {});
    if (call.injected()) {
      call.answer();
      return nullptr;
    }
    // holding returns with the message's partition still locked, so the find below meets the entry
    // holding saw and cannot miss.
    const Held held = state().partitions.holding(message);
    if (!held) {
      call.fail(CCI_INVALID_OBJECT);
      return nullptr;
    }
    call.succeed();
    return held.partition().messages.find(message)->second->root;
  });
}

BrokerElement* cniLastChild(int* rc, BrokerElement* element) {
  return guarded<BrokerElement*>(rc, "cniLastChild", nullptr, [&]() -> BrokerElement* {
    Call call(Function::LastChild, rc, {});
    if (call.injected()) {
      call.answer();
      return nullptr;
    }
    const Held held = holding(element);
    const BrokerElement* e = element;
    if (!held) {
      call.fail(CCI_INVALID_OBJECT);
      return nullptr;
    }
    call.succeed();
    // A childless element gives null with CCI_SUCCESS.
    return e->last;
  });
}

BrokerElement* cniSearchFirstChild(int* rc, BrokerElement* element, int32_t mode, int32_t type,
                                   const BrokerChar* name) {
  return guarded<BrokerElement*>(rc, "cniSearchFirstChild", nullptr, [&]() -> BrokerElement* {
    return search(Function::SearchFirstChild, rc, element, mode, type, name, true);
  });
}

BrokerElement* cniSearchNextSibling(int* rc, BrokerElement* element, int32_t mode, int32_t type,
                                    const BrokerChar* name) {
  return guarded<BrokerElement*>(rc, "cniSearchNextSibling", nullptr, [&]() -> BrokerElement* {
    return search(Function::SearchNextSibling, rc, element, mode, type, name, false);
  });
}

int32_t cniElementName(int* rc, BrokerElement* element, BrokerChar* buffer, int32_t capacity) {
  return guarded(rc, "cniElementName", 0, [&]() -> int32_t {
    return elementText(Function::ElementName, rc, element, buffer, capacity, true);
  });
}

int32_t cniElementCharacterValue(int* rc, BrokerElement* element, BrokerChar* buffer,
                                 int32_t capacity) {
  return guarded(rc, "cniElementCharacterValue", 0, [&]() -> int32_t {
    return elementText(Function::ElementCharacterValue, rc, element, buffer, capacity, false);
  });
}

BrokerDate cniElementDateValue(int* rc, BrokerElement* element) {
  return guarded(rc, "cniElementDateValue", BrokerDate{0, 0, 0}, [&]() -> BrokerDate {
    return fixedValue(Function::ElementDateValue, rc, element, ValueKind::Date,
                      &BrokerElement::date, BrokerDate{0, 0, 0});
  });
}

BrokerGmtTime cniElementGmtTimeValue(int* rc, BrokerElement* element) {
  return guarded(rc, "cniElementGmtTimeValue", BrokerGmtTime{0, 0, 0.0f}, [&]() -> BrokerGmtTime {
    return fixedValue(Function::ElementGmtTimeValue, rc, element, ValueKind::GmtTime,
                      &BrokerElement::time, BrokerGmtTime{0, 0, 0.0f});
  });
}

int32_t cniElementByteArrayValue(int* rc, BrokerElement* element,
                                 const ByteArrayDescriptor* value) {
  return guarded(rc, "cniElementByteArrayValue", 0, [&]() -> int32_t {
    Call call(Function::ElementByteArrayValue, rc, {value ? value->size : 0});
    if (call.injected() && !call.wantsRealSize()) return call.answer();
    if (value == nullptr) return call.fail(CCI_INVALID_ARGUMENT);
    const Held held = holding(element);
    const BrokerElement* e = element;
    if (!held) return call.fail(CCI_INVALID_OBJECT);
    // Only Bytes elements qualify. A RawXml element, whose text also sits in `bytes`, answers
    // CCI_NO_VALUE. The bytes are delivered without a terminator.
    if (e->kind != ValueKind::Bytes) return call.fail(CCI_NO_VALUE);
    return call.deliverBytes(reinterpret_cast<const char*>(e->bytes.data()), e->bytes.size(),
                             reinterpret_cast<char*>(value->pointer), value->size, false);
  });
}

int32_t cniElementAsBitstream(int* rc, BrokerElement* element, const ByteArrayDescriptor* value,
                              const BrokerChar* /*messageType*/,
                              const BrokerChar* /*messageSet*/,
                              const BrokerChar* /*messageFormat*/, int32_t /*encoding*/,
                              int32_t codepage, int32_t /*options*/) {
  return guarded(rc, "cniElementAsBitstream", 0, [&]() -> int32_t {
    // Only value and codepage are used. Message type, set, format, encoding and options are
    // accepted and ignored.
    Call call(Function::ElementAsBitstream, rc, {value ? value->size : 0});
    if (call.injected() && !call.wantsRealSize()) return call.answer();
    if (value == nullptr) return call.fail(CCI_INVALID_ARGUMENT);
    if (codepage != CCI_CODEPAGE_UTF8) return call.fail(CCI_INVALID_CODEPAGE);
    const Held held = holding(element);
    const BrokerElement* e = element;
    if (!held) return call.fail(CCI_INVALID_OBJECT);
    std::string xml;
    // The element is written as UTF-8 XML and delivered without a terminator. A domain folder
    // gives only its content, and a failed serialization answers CCI_INVALID_DATA.
    if (!corbel::detail::serializeElement(e, &xml)) return call.fail(CCI_INVALID_DATA);
    return call.deliverBytes(xml, reinterpret_cast<char*>(value->pointer), value->size, false);
  });
}

}  // extern "C"
