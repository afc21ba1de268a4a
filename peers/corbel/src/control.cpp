// The control interface: builds the broker's model, injects faults, counts calls.
#include <cstring>
#include <shared_mutex>

#include "model.h"

namespace corbel {
namespace detail {

// A function-local static is initialised once even when several threads make the first call
// together; the pointer is deliberately leaked so the state outlives static destruction.
State& state() {
  static State* instance = new State();  // never destroyed: exits may call late
  return *instance;
}

namespace {

// A block of an ended thread, or a new one added to the list of every block.
State::CountBlock* takeCountBlock() {
  // A block from the free list is reused under countMutex; only when that list is empty is a new
  // block made. New blocks are pushed onto the front of countBlocks without a lock, and blocks are
  // never removed from that list, so callCount and resetCallCounts can walk it without taking
  // countMutex.
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.countMutex);
    if (State::CountBlock* block = s.freeCountBlocks) {
      s.freeCountBlocks = block->nextFree;
      return block;
    }
  }
  auto* block = new State::CountBlock();
  block->next = s.countBlocks.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak loads the current head into block->next, so the loop simply
  // retries the push. The release order makes the block's zeroed counts visible to readers who
  // load the head with acquire.
  while (!s.countBlocks.compare_exchange_weak(block->next, block, std::memory_order_release,
                                              std::memory_order_relaxed)) {
  }
  return block;
}

// The free list is chained through nextFree, not next, so a given-back block stays on the list of
// every block and its counts still add into callCount after its thread has ended.
void giveBackCountBlock(State::CountBlock* block) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.countMutex);
  block->nextFree = s.freeCountBlocks;
  s.freeCountBlocks = block;
}

// Trivially destructible, so still usable by calls made late in a thread's exit.
thread_local State::CountBlock* ownCounts = nullptr;
// Set once the thread's GiveBack destructor has run; after that no new GiveBack is made for this
// thread, so a block taken later by a late call is never given back.
thread_local bool countsGivenBack = false;

}  // namespace

// Returns the calling thread's counter block, taking one on the thread's first call.
State::CountBlock& threadCounts() {
  if (ownCounts != nullptr) return *ownCounts;
  ownCounts = takeCountBlock();
  if (!countsGivenBack) {
    // Gives the block back when the thread ends. A thread calling again after that
    // (from a later destructor) keeps the block it takes then.
    struct GiveBack {
      ~GiveBack() {
        countsGivenBack = true;
        State::CountBlock* block = ownCounts;
        ownCounts = nullptr;
        if (block != nullptr) giveBackCountBlock(block);
      }
    };
    // This thread_local is constructed the first time a thread reaches this line, so its
    // destructor runs at that thread's exit and returns the block to the free list.
    thread_local GiveBack giveBack;
    (void)giveBack;
  }
  return *ownCounts;
}

// Every call is counted; faultMutex is taken only while sizes are being recorded or a fault is
// armed for this function. A null rc is redirected to ignored_, so later writes through rc_ need
// no null check.
Call::Call(Function function, int* rc, std::initializer_list<int32_t> sizes)
    : rc_(rc != nullptr ? rc : &ignored_) {
  State& s = state();
  const auto index = static_cast<size_t>(function);
  // The block has no other writer: a plain increment, without the bus lock of an
  // atomic one, which cost more than the rest of a call.
  std::atomic<uint64_t>& count = threadCounts().counts[index];
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const bool recording = s.recording.load(std::memory_order_relaxed);
  // The acquire load pairs with the release stores in injectFault and clearFaults; the armed flag
  // is checked again under the mutex, because a fault may have been cleared between the two
  // checks.
  if (!recording && !s.anyFault[index].load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(s.faultMutex);
  // Sizes are recorded before the fault check, so a call that gets an injected answer is still
  // recorded.
  if (recording) s.sizes[index].emplace_back(sizes);
  // The fault is copied before its count drops. A negative times never reaches zero, so it stays
  // armed. With times 2, the first call leaves 1 and the second leaves 0, which disarms it.
  if (s.faultArmed[index]) {
    injected_ = true;
    fault_ = s.faults[index];
    Fault& armed = s.faults[index];
    if (armed.times > 0 && --armed.times == 0) {
      s.faultArmed[index] = false;
      s.anyFault[index].store(false, std::memory_order_release);
    }
  }
}

// needed counts UTF-16 units without the terminator, so the capacity must be at least needed + 1.
// For "abc", a capacity of 3 answers 22 with 3, and a capacity of 4 copies three units plus a NUL.
// While wantsRealSize() is true the answer is 22 with the size, whatever the capacity.
int32_t Call::deliver(const std::u16string& text, BrokerChar* buffer, int32_t capacity) {
  const auto needed = static_cast<int32_t>(text.size());
  if (wantsRealSize() || buffer == nullptr || capacity <= needed) {
    *rc_ = CCI_BUFFER_TOO_SMALL;
    return needed;
  }
  std::memcpy(buffer, text.data(), text.size() * sizeof(BrokerChar));
  buffer[needed] = 0;
  *rc_ = CCI_SUCCESS;
  return needed;
}

// Each byte is widened through unsigned char, so 0x80 to 0xFF become U+0080 to U+00FF rather than
// negative values. The capacity rule is the same as in deliver.
int32_t Call::deliverAscii(const char* text, size_t size, BrokerChar* buffer,
                           int32_t capacity) {
  const auto needed = static_cast<int32_t>(size);
  if (wantsRealSize() || buffer == nullptr || capacity <= needed) {
    *rc_ = CCI_BUFFER_TOO_SMALL;
    return needed;
  }
  for (size_t i = 0; i < size; ++i) buffer[i] = static_cast<unsigned char>(text[i]);
  buffer[needed] = 0;
  *rc_ = CCI_SUCCESS;
  return needed;
}

// room counts the terminator only when terminate is set. For 5 bytes with a terminator, room is 6,
// so a capacity of 5 answers 22 with 5; without a terminator, 5 is enough. A null buffer is
// accepted only when room is 0.
int32_t Call::deliverBytes(const char* bytes, size_t size, char* buffer, int32_t capacity,
                           bool terminate) {
  const auto needed = static_cast<int32_t>(size);
  const int32_t room = terminate ? needed + 1 : needed;
  if (wantsRealSize() || (buffer == nullptr && room > 0) || capacity < room) {
    *rc_ = CCI_BUFFER_TOO_SMALL;
    return needed;
  }
  if (needed > 0) std::memcpy(buffer, bytes, size);
  if (terminate) buffer[needed] = 0;
  *rc_ = CCI_SUCCESS;
  return needed;
}

// Maps a handle that s.nodes does not hold to null. The caller must hold the topology lock.
BrokerNode* findNode(State& s, BrokerNode* node) {
  return s.nodes.count(node) != 0 ? node : nullptr;
}

}  // namespace detail

using detail::Held;
using detail::Partition;
using detail::State;
using detail::state;
// The topology: nodes, connections, names and exits.
using ReadLock = std::shared_lock<detail::StripedLock>;
using WriteLock = std::unique_lock<detail::StripedLock>;

namespace {

// Frees children before their parent and reads next before each child is freed. Erasing every
// element from p.elements makes later look-ups of these handles fail. The caller holds p, and
// recursion depth equals tree depth.
void freeTree(Partition& p, BrokerElement* e) {
  BrokerElement* c = e->first;
  while (c != nullptr) {
    BrokerElement* next = c->next;
    freeTree(p, c);
    c = next;
  }
  p.elements.erase(e);
  delete e;
}

// The message goes into the creating thread's own partition, under that partition's lock. The map
// keeps the unique_ptr that owns the message, while the root element is owned through
// message->root and freed by freeTree.
BrokerMessage* newMessage(bool localEnvironment) {
  auto message = std::make_unique<BrokerMessage>();
  message->localEnvironment = localEnvironment;
  auto* root = new BrokerElement();
  root->name = u"Root";
  root->owner = message.get();
  message->root = root;
  BrokerMessage* handle = message.get();
  Partition& p = state().partitions.own();
  std::lock_guard<detail::PartitionLock> lock(p.lock);
  p.elements.insert(root);
  p.messages.emplace(handle, std::move(message));
  return handle;
}

// Sets the owner on the whole subtree, so trees built detached, such as parsed XML, join the
// parent's message.
void registerTree(Partition& p, BrokerElement* e, BrokerMessage* owner) {
  e->owner = owner;
  p.elements.insert(e);
  for (BrokerElement* c = e->first; c != nullptr; c = c->next) registerTree(p, c, owner);
}

// Appends a prepared element (with any subtree) to a parent of the held partition.
BrokerElement* link(Partition& p, BrokerElement* parent, BrokerElement* child) {
  // The caller holds the partition of parent, and child is not yet linked anywhere.
  child->parent = parent;
  child->owner = parent->owner;
  child->previous = parent->last;
  if (parent->last != nullptr) {
    parent->last->next = child;
  } else {
    parent->first = child;
  }
  parent->last = child;
  registerTree(p, child, parent->owner);
  return child;
}

// Appends a prepared element; frees it when the parent is unknown.
BrokerElement* append(BrokerElement* parent, BrokerElement* child) {
  Held held = state().partitions.holding(parent);
  // An unknown parent means the child was never registered, so it is freed here rather than
  // leaked.
  if (!held) {
    detail::freeDetached(child);
    return nullptr;
  }
  return link(held.partition(), parent, child);
}

// The name goes through u16, so malformed UTF-8 gives an empty name.
BrokerElement* named(const std::string& name) {
  auto* e = new BrokerElement();
  e->name = u16(name);
  return e;
}

}  // namespace

const char* functionName(Function function) {
  static const char* const names[] = {
      "cciRegisterUserExit", "cciGetSourceNode", "cciGetTargetNode", "cciGetNodeType",
      "cciGetNodeAttribute", "cciGetBrokerInfo", "cniGetBrokerInfo", "cciMbsToUcs",
      "cciUcsToMbs", "cniRootElement", "cniLastChild", "cniSearchFirstChild",
      "cniSearchNextSibling", "cniElementName", "cniElementCharacterValue",
      "cniElementDateValue", "cniElementGmtTimeValue", "cniElementByteArrayValue",
      "cniElementAsBitstream"};
  const auto index = static_cast<size_t>(function);
  // Guards against Count and against values cast from out-of-range integers.
  return index < detail::kFunctionCount ? names[index] : "unknown";
}

BrokerMessage* createMessage() { return newMessage(false); }
BrokerMessage* createLocalEnvironment() { return newMessage(true); }

void destroyMessage(BrokerMessage* message) {
  Held held = state().partitions.holding(message);
  if (!held) return;
  Partition& p = held.partition();
  // holding() found the message in this partition, so found is not end().
  auto found = p.messages.find(message);
  freeTree(p, found->second->root);
  p.messages.erase(found);
}

BrokerElement* rootOf(BrokerMessage* message) {
  Held held = state().partitions.holding(message);
  return held ? held.partition().messages.find(message)->second->root : nullptr;
}

BrokerElement* addFolder(BrokerElement* parent, const std::string& name) {
  return append(parent, named(name));
}

BrokerElement* addCharacter(BrokerElement* parent, const std::string& name,
                            const std::string& value) {
  return addCharacter16(parent, u16(name), u16(value));
}

// Name and value are stored as given, without any UTF-8 conversion.
BrokerElement* addCharacter16(BrokerElement* parent, const std::u16string& name,
                              const std::u16string& value) {
  auto* e = new BrokerElement();
  e->name = name;
  e->kind = ValueKind::Character;
  e->characters = value;
  return append(parent, e);
}

BrokerElement* addDate(BrokerElement* parent, const std::string& name, int year, int month,
                       int day) {
  BrokerElement* e = named(name);
  e->kind = ValueKind::Date;
  e->date = BrokerDate{year, month, day};
  return append(parent, e);
}

BrokerElement* addGmtTime(BrokerElement* parent, const std::string& name, int hour, int minute,
                          float seconds) {
  BrokerElement* e = named(name);
  e->kind = ValueKind::GmtTime;
  e->time = BrokerGmtTime{hour, minute, seconds};
  return append(parent, e);
}

BrokerElement* addBytes(BrokerElement* parent, const std::string& name,
                        const std::vector<uint8_t>& value) {
  BrokerElement* e = named(name);
  e->kind = ValueKind::Bytes;
  e->bytes = value;
  return append(parent, e);
}

BrokerElement* addAttribute(BrokerElement* parent, const std::string& name,
                            const std::string& value) {
  BrokerElement* e = named(name);
  // The attribute type is what places this child inside the parent's start tag when serialised.
  e->type = CCI_ELEMENT_ATTRIBUTE;
  e->kind = ValueKind::Character;
  e->characters = u16(value);
  return append(parent, e);
}

BrokerElement* addXml(BrokerElement* parent, const std::string& xml) {
  std::vector<BrokerElement*> trees;
  // Parsing happens before any lock is taken; an empty fragment yields null, just like malformed
  // text.
  if (!detail::parseFragment(xml, &trees) || trees.empty()) return nullptr;
  // One look-up and one hold for every tree: all are added, or none when the parent
  // is unknown (or goes at the same time).
  Held held = state().partitions.holding(parent);
  if (!held) {
    for (BrokerElement* e : trees) detail::freeDetached(e);
    return nullptr;
  }
  for (BrokerElement* e : trees) link(held.partition(), parent, e);
  return trees.front();
}

// The element is given no name; its bytes are kept as given.
BrokerElement* addRawXml(BrokerElement* parent, const std::string& bytes) {
  auto* e = new BrokerElement();
  e->kind = ValueKind::RawXml;
  e->bytes.assign(bytes.begin(), bytes.end());
  return append(parent, e);
}

void removeElement(BrokerElement* element) {
  Held held = state().partitions.holding(element);
  BrokerElement* e = element;
  if (!held || e->parent == nullptr) return;  // a root goes with its message
  // The two assignments below unlink e by patching either the previous sibling's next or
  // parent->first, and either the next sibling's previous or parent->last.
  BrokerElement* parent = e->parent;
  (e->previous != nullptr ? e->previous->next : parent->first) = e->next;
  (e->next != nullptr ? e->next->previous : parent->last) = e->previous;
  freeTree(held.partition(), e);
}

std::string serialize(BrokerElement* element) {
  // The hold stays alive until return, so the tree cannot change while serializeElement walks it.
  Held held = state().partitions.holding(element);
  std::string xml;
  if (!held || !detail::serializeElement(element, &xml)) {
    return std::string();
  }
  return xml;
}

// The children are built in order: Properties, then ZKMD if wanted, and the body domain folder
// last. Within ZKMD the order is MsgId, CorrelId, ReplyToQ, ReplyToQMgr, PutDate, PutTime; fields
// not flagged are left out.
BrokerMessage* buildMessage(const MessageFields& f, BrokerElement** body) {
  BrokerMessage* message = createMessage();
  BrokerElement* root = rootOf(message);
  BrokerElement* properties = addFolder(root, "Properties");
  addCharacter(properties, "MessageSet", f.messageSet);
  addCharacter(properties, "MessageType", f.messageType);
  addCharacter(properties, "MessageFormat", f.messageFormat);
  if (f.hasZkmd) {
    BrokerElement* zkmd = addFolder(root, "ZKMD");
    if (f.hasMsgId) addBytes(zkmd, "MsgId", f.msgId);
    if (f.hasCorrelId) addBytes(zkmd, "CorrelId", f.correlId);
    if (f.hasReplyToQ) addCharacter(zkmd, "ReplyToQ", f.replyToQ);
    if (f.hasReplyToQMgr) addCharacter(zkmd, "ReplyToQMgr", f.replyToQMgr);
    if (f.hasPutDate) addDate(zkmd, "PutDate", f.putDate.year, f.putDate.month, f.putDate.day);
    if (f.hasPutTime) {
      addGmtTime(zkmd, "PutTime", f.putTime.hour, f.putTime.minute, f.putTime.seconds);
    }
  }
  BrokerElement* folder = addFolder(root, f.bodyDomain);
  if (body != nullptr) *body = folder;
  return message;
}

BrokerNode* createNode(const std::string& flowName, const std::string& nodeName,
                       const std::string& typeName) {
  auto node = std::make_unique<BrokerNode>();
  node->flowName = u16(flowName);
  node->nodeName = u16(nodeName);
  node->typeName = u16(typeName);
  BrokerNode* handle = node.get();
  State& s = state();
  // Nodes live in the shared topology map, under its write lock, not in a per-thread partition.
  WriteLock lock(s.topology);
  s.nodes.emplace(handle, std::move(node));
  return handle;
}

void setNodeTypeName(BrokerNode* node, const std::u16string& typeName) {
  State& s = state();
  WriteLock lock(s.topology);
  if (BrokerNode* n = detail::findNode(s, node)) n->typeName = typeName;
}

void setAttribute(BrokerNode* node, const std::string& name, const std::string& value) {
  setAttribute16(node, u16(name), u16(value));
}

// An existing name keeps its place and gets the new value; a new name goes last. Names therefore
// stay unique, in the order they were first set.
void setAttribute16(BrokerNode* node, const std::u16string& name, const std::u16string& value) {
  State& s = state();
  WriteLock lock(s.topology);
  BrokerNode* n = detail::findNode(s, node);
  if (n == nullptr) return;
  for (auto& attribute : n->attributes) {
    if (attribute.first == name) {
      attribute.second = value;
      return;
    }
  }
  n->attributes.emplace_back(name, value);
}

void removeAttribute(BrokerNode* node, const std::string& name) {
  State& s = state();
  WriteLock lock(s.topology);
  BrokerNode* n = detail::findNode(s, node);
  if (n == nullptr) return;
  const std::u16string wanted = u16(name);
  for (auto it = n->attributes.begin(); it != n->attributes.end(); ++it) {
    // Names are unique, as setAttribute16 keeps them, so the first match is the only one.
    if (it->first == wanted) {
      n->attributes.erase(it);
      return;
    }
  }
}

// Connections that point at the node get a null end rather than a dangling one; the plug-in calls
// then answer CCI_NOT_FOUND for that end.
void destroyNode(BrokerNode* node) {
  State& s = state();
  WriteLock lock(s.topology);
  for (auto& entry : s.connections) {
    if (entry.second->source == node) entry.second->source = nullptr;
    if (entry.second->target == node) entry.second->target = nullptr;
  }
  s.nodes.erase(node);
}

BrokerConnection* createConnection(BrokerNode* source, BrokerNode* target) {
  State& s = state();
  WriteLock lock(s.topology);
  auto connection = std::make_unique<BrokerConnection>();
  // A handle that is not a known node becomes a null end.
  connection->source = detail::findNode(s, source);
  connection->target = detail::findNode(s, target);
  BrokerConnection* handle = connection.get();
  s.connections.emplace(handle, std::move(connection));
  return handle;
}

void destroyConnection(BrokerConnection* connection) {
  State& s = state();
  WriteLock lock(s.topology);
  s.connections.erase(connection);
}

void setBrokerNames(const std::u16string& brokerName, const std::u16string& executionGroupName,
                    const std::u16string& queueManagerName) {
  State& s = state();
  WriteLock lock(s.topology);
  s.brokerName = brokerName;
  s.executionGroupName = executionGroupName;
  s.queueManagerName = queueManagerName;
}

std::vector<RegisteredExit> userExits() {
  State& s = state();
  ReadLock lock(s.topology);
  // Returns a copy, so callers can use it after the read lock is released.
  return s.exits;
}

// Returns the first exit with that name; exit may be null when only presence is wanted.
bool findUserExit(const std::string& name, RegisteredExit* exit) {
  const std::u16string wanted = u16(name);
  State& s = state();
  ReadLock lock(s.topology);
  for (const auto& candidate : s.exits) {
    if (candidate.name == wanted) {
      if (exit != nullptr) *exit = candidate;
      return true;
    }
  }
  return false;
}

void clearUserExits() {
  State& s = state();
  WriteLock lock(s.topology);
  s.exits.clear();
}

void injectFault(Function function, const Fault& fault) {
  const auto index = static_cast<size_t>(function);
  if (index >= detail::kFunctionCount) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.faultMutex);
  s.faults[index] = fault;
  // times 0 disarms the function, so injecting such a fault clears an earlier one.
  s.faultArmed[index] = fault.times != 0;
  s.anyFault[index].store(fault.times != 0, std::memory_order_release);
}

void failAlways(Function function, int returnCode) {
  Fault fault;
  fault.returnCode = returnCode;
  fault.times = -1;
  injectFault(function, fault);
}

void tooSmallOnce(Function function) {
  Fault fault;
  fault.returnCode = CCI_BUFFER_TOO_SMALL;
  fault.times = 1;
  injectFault(function, fault);
}

// Only the armed flags are reset; the stored Fault values and the recorded sizes stay.
void clearFaults() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.faultMutex);
  for (size_t i = 0; i < detail::kFunctionCount; ++i) {
    s.faultArmed[i] = false;
    s.anyFault[i].store(false, std::memory_order_release);
  }
}

uint64_t callCount(Function function) {
  const auto index = static_cast<size_t>(function);
  if (index >= detail::kFunctionCount) return 0;
  uint64_t count = 0;
  // Sums over every block, including blocks of ended threads and free ones, so counts outlive the
  // threads that made them.
  for (const State::CountBlock* block = state().countBlocks.load(std::memory_order_acquire);
       block != nullptr; block = block->next) {
    count += block->counts[index].load(std::memory_order_relaxed);
  }
  return count;
}

void resetCallCounts() {
  State& s = state();
  for (State::CountBlock* block = s.countBlocks.load(std::memory_order_acquire);
       block != nullptr; block = block->next) {
    for (auto& count : block->counts) count.store(0, std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> lock(s.faultMutex);
  for (auto& sizes : s.sizes) sizes.clear();
}

void recordSizes(bool on) { state().recording.store(on, std::memory_order_relaxed); }

std::vector<std::vector<int32_t>> sizeArguments(Function function) {
  const auto index = static_cast<size_t>(function);
  if (index >= detail::kFunctionCount) return {};
  State& s = state();
  std::lock_guard<std::mutex> lock(s.faultMutex);
  return s.sizes[index];
}

size_t partitionCount() { return state().partitions.count(); }

// The partitions themselves remain, now empty, so partitionCount is unchanged. The count blocks
// also remain, reset to zero.
void reset() {
  State& s = state();
  s.partitions.forEach([](Partition& p) {
    for (auto& entry : p.messages) freeTree(p, entry.second->root);
    p.messages.clear();
    p.elements.clear();
  });
  {
    WriteLock lock(s.topology);
    s.connections.clear();
    s.nodes.clear();
    s.exits.clear();
    s.brokerName.clear();
    s.executionGroupName.clear();
    s.queueManagerName.clear();
  }
  clearFaults();
  recordSizes(false);
  resetCallCounts();
}

}  // namespace corbel
