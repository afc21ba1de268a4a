// The in-memory broker: element trees, messages, nodes, connections, identity,
// registered exits, injected faults and call counts. Internal to libcorbel.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corbel/control.h"
#include "partitions.h"

enum class ValueKind { None, Character, Date, GmtTime, Bytes, RawXml };

// Children form a doubly linked list; the parent owns them.
struct BrokerElement {
  std::u16string name;
  int32_t type = CCI_ELEMENT_NAME;
  ValueKind kind = ValueKind::None;
  std::u16string characters;
  BrokerDate date{0, 0, 0};
  BrokerGmtTime time{0, 0, 0.0f};
  std::vector<uint8_t> bytes;  // also the text of a RawXml element
  BrokerMessage* owner = nullptr;
  BrokerElement* parent = nullptr;
  BrokerElement* first = nullptr;
  BrokerElement* last = nullptr;
  BrokerElement* previous = nullptr;
  BrokerElement* next = nullptr;
};

struct BrokerMessage {
  BrokerElement* root = nullptr;
  bool localEnvironment = false;
};

struct BrokerNode {
  std::u16string flowName;
  std::u16string nodeName;
  std::u16string typeName;
  std::vector<std::pair<std::u16string, std::u16string>> attributes;
};

struct BrokerConnection {
  BrokerNode* source = nullptr;
  BrokerNode* target = nullptr;
};

namespace corbel::detail {

constexpr size_t kFunctionCount = static_cast<size_t>(Function::Count);

struct State {
  // Messages and their element trees, each under its partition's lock.
  Partitions partitions;

  // Guards the nodes, connections, names and exits below: read by the plug-in
  // functions, written by the control interface and by exit registration.
  StripedLock topology;
  std::unordered_map<const BrokerNode*, std::unique_ptr<BrokerNode>> nodes;
  std::unordered_map<const BrokerConnection*, std::unique_ptr<BrokerConnection>> connections;
  std::u16string brokerName, executionGroupName, queueManagerName;
  std::vector<RegisteredExit> exits;

  // Guards faults and recorded sizes; never held together with another lock.
  std::mutex faultMutex;
  std::array<bool, kFunctionCount> faultArmed{};
  std::array<Fault, kFunctionCount> faults{};
  std::array<std::vector<std::vector<int32_t>>, kFunctionCount> sizes;
  std::array<std::atomic<bool>, kFunctionCount> anyFault{};
  std::atomic<bool> recording{false};

  // Call counts: a block for each running thread, written by that thread alone; a
  // count is the sum over every block. A block outlives its thread: a later thread
  // takes it over, counts and all, so counts are neither lost nor blocks piled up.
  struct alignas(64) CountBlock {
    std::array<std::atomic<uint64_t>, kFunctionCount> counts{};
    CountBlock* next = nullptr;   // every block, for the sums; never removed
    CountBlock* nextFree = nullptr;  // blocks of ended threads, under countMutex
  };
  std::atomic<CountBlock*> countBlocks{nullptr};
  std::mutex countMutex;  // the free blocks
  CountBlock* freeCountBlocks = nullptr;
};

State& state();

// The calling thread's call counts.
State::CountBlock& threadCounts();

// One call of a plug-in function: counts it, records its sizes, and takes the
// injected fault that applies to it, if any.
class Call {
 public:
  Call(Function function, int* rc, std::initializer_list<int32_t> sizes);
  // A fault is to be answered in place of the real work.
  bool injected() const { return injected_; }
  // An injected 22 without a fixed result: the real size must be computed.
  bool wantsRealSize() const { return injected_ && fault_.returnCode == CCI_BUFFER_TOO_SMALL &&
                                      !fault_.overrideResult; }
  // Answers the injected fault: sets the code and returns the fixed result or 0.
  int32_t answer() {
    *rc_ = fault_.returnCode;
    return fault_.overrideResult ? fault_.result : 0;
  }
  int32_t fail(int code) {
    *rc_ = code;
    return 0;
  }
  void succeed() { *rc_ = CCI_SUCCESS; }
  // Copies units and terminator into buffer or answers 22 with the size needed.
  int32_t deliver(const std::u16string& text, BrokerChar* buffer, int32_t capacity);
  int32_t deliverBytes(const std::string& bytes, char* buffer, int32_t capacity,
                       bool terminate) {
    return deliverBytes(bytes.data(), bytes.size(), buffer, capacity, terminate);
  }
  int32_t deliverBytes(const char* bytes, size_t size, char* buffer, int32_t capacity,
                       bool terminate);
  // deliver() for a text of size ASCII characters, widened unit by unit.
  int32_t deliverAscii(const char* text, size_t size, BrokerChar* buffer, int32_t capacity);

 private:
  int* rc_;
  int ignored_ = 0;
  bool injected_ = false;
  Fault fault_;
};

// The node, if known; the caller holds the topology lock.
BrokerNode* findNode(State& s, BrokerNode* node);

// Reads an XML fragment into detached trees (owner and registration still unset);
// false, with nothing left over, for malformed text.
bool parseFragment(const std::string& xml, std::vector<BrokerElement*>* out);
void freeDetached(BrokerElement* element);

// UTF-8 XML of the element: a domain folder (child of a root) gives its content only.
bool serializeElement(const BrokerElement* element, std::string* out);

}  // namespace corbel::detail
