// Control of the in-memory broker behind the plug-in interface: builds messages,
// nodes and connections, sets the broker's names, lists registered user exits,
// injects failures and counts calls. Used by tests and the broker simulator.
// Every function is thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "broker/plugin.h"

#define CORBEL_API __attribute__((visibility("default")))

namespace corbel {

// The plug-in functions, for fault injection and call counts.
enum class Function {
  RegisterUserExit, GetSourceNode, GetTargetNode, GetNodeType, GetNodeAttribute,
  GetBrokerInfo, NodeGetBrokerInfo, MbsToUcs, UcsToMbs, RootElement, LastChild,
  SearchFirstChild, SearchNextSibling, ElementName, ElementCharacterValue,
  ElementDateValue, ElementGmtTimeValue, ElementByteArrayValue, ElementAsBitstream,
  Count
};
CORBEL_API const char* functionName(Function function);

// ---- Text ---------------------------------------------------------------------
// Strict conversions (characters outside the BMP as surrogate pairs). false for
// malformed input (overlong or truncated UTF-8, lone surrogates, > U+10FFFF).
CORBEL_API bool utf8ToUtf16(const std::string& in, std::u16string* out);
CORBEL_API bool utf16ToUtf8(const std::u16string& in, std::string* out);
// Convenience forms; malformed input yields an empty string.
CORBEL_API std::u16string u16(const std::string& utf8);
CORBEL_API std::string u8(const std::u16string& utf16);

// ---- Messages and element trees -------------------------------------------------
// A message (or local environment) with an empty root element named "Root".
CORBEL_API BrokerMessage* createMessage();
CORBEL_API BrokerMessage* createLocalEnvironment();
// Frees the message and its whole tree; its element handles become unknown.
CORBEL_API void destroyMessage(BrokerMessage* message);
CORBEL_API BrokerElement* rootOf(BrokerMessage* message);

// Each appends a new last child to parent and returns it (null for an unknown parent).
CORBEL_API BrokerElement* addFolder(BrokerElement* parent, const std::string& name);
CORBEL_API BrokerElement* addCharacter(BrokerElement* parent, const std::string& name,
                                       const std::string& value);
CORBEL_API BrokerElement* addCharacter16(BrokerElement* parent, const std::u16string& name,
                                         const std::u16string& value);
CORBEL_API BrokerElement* addDate(BrokerElement* parent, const std::string& name, int year,
                                  int month, int day);
CORBEL_API BrokerElement* addGmtTime(BrokerElement* parent, const std::string& name, int hour,
                                     int minute, float seconds);
CORBEL_API BrokerElement* addBytes(BrokerElement* parent, const std::string& name,
                                   const std::vector<uint8_t>& value);
// An attribute child: serialised inside its parent's start tag.
CORBEL_API BrokerElement* addAttribute(BrokerElement* parent, const std::string& name,
                                       const std::string& value);
// Reads an XML fragment (elements, attributes, text, the five named entities and
// character references; declarations and comments skipped) into new last children
// of parent: an element with text only gets a character value, one with child
// elements is a folder. Returns the first new element; null for an unknown parent
// or malformed text (invalid UTF-8 included), which adds nothing.
CORBEL_API BrokerElement* addXml(BrokerElement* parent, const std::string& xml);
// Text that serialises verbatim (any bytes), e.g. a prepared XML fragment of a body.
CORBEL_API BrokerElement* addRawXml(BrokerElement* parent, const std::string& bytes);
// Detaches and frees the element with its subtree.
CORBEL_API void removeElement(BrokerElement* element);

// What cniElementAsBitstream delivers for the element ("" for an unknown one).
CORBEL_API std::string serialize(BrokerElement* element);

// A message as a flow sees it: Root / Properties (MessageType, MessageSet,
// MessageFormat) / ZKMD (the fields given) / a body domain folder, last.
struct MessageFields {
  std::string messageType, messageSet, messageFormat;
  bool hasZkmd = true;
  bool hasMsgId = false, hasCorrelId = false, hasPutDate = false, hasPutTime = false;
  bool hasReplyToQ = false, hasReplyToQMgr = false;
  std::vector<uint8_t> msgId, correlId;
  BrokerDate putDate{0, 0, 0};
  BrokerGmtTime putTime{0, 0, 0.0f};
  std::string replyToQ, replyToQMgr;
  std::string bodyDomain = "XMLNSC";
};
// Returns the message; *body (if given) receives the body folder to fill.
CORBEL_API BrokerMessage* buildMessage(const MessageFields& fields, BrokerElement** body);

// ---- Nodes and connections -------------------------------------------------------
CORBEL_API BrokerNode* createNode(const std::string& flowName, const std::string& nodeName,
                                  const std::string& typeName);
CORBEL_API void setNodeTypeName(BrokerNode* node, const std::u16string& typeName);
CORBEL_API void setAttribute(BrokerNode* node, const std::string& name, const std::string& value);
CORBEL_API void setAttribute16(BrokerNode* node, const std::u16string& name,
                               const std::u16string& value);
CORBEL_API void removeAttribute(BrokerNode* node, const std::string& name);
CORBEL_API void destroyNode(BrokerNode* node);
// Either end may be null: the broker then answers CCI_NOT_FOUND for it.
CORBEL_API BrokerConnection* createConnection(BrokerNode* source, BrokerNode* target);
CORBEL_API void destroyConnection(BrokerConnection* connection);

// ---- The broker's identity ------------------------------------------------------
CORBEL_API void setBrokerNames(const std::u16string& brokerName,
                               const std::u16string& executionGroupName,
                               const std::u16string& queueManagerName);

// ---- Registered user exits --------------------------------------------------------
struct RegisteredExit {
  std::u16string name;
  void* context = nullptr;
  UserExitFunctionTable table{};
};
CORBEL_API std::vector<RegisteredExit> userExits();
CORBEL_API bool findUserExit(const std::string& name, RegisteredExit* exit);
CORBEL_API void clearUserExits();

// ---- Faults, counts and size arguments ----------------------------------------
// The next `times` calls (a negative number: every call) answer returnCode. With
// overrideResult the call returns `result`; otherwise a call answering 22 returns
// the true size required and the others 0 (or null). Nothing is written to the
// caller's buffers by an injected answer. A new fault replaces the old one.
struct Fault {
  int returnCode = CCI_FAILURE;
  int times = 1;
  bool overrideResult = false;
  int32_t result = 0;
};
CORBEL_API void injectFault(Function function, const Fault& fault);
CORBEL_API void failAlways(Function function, int returnCode);
// The next call answers 22 with the size it really needs.
CORBEL_API void tooSmallOnce(Function function);
CORBEL_API void clearFaults();

CORBEL_API uint64_t callCount(Function function);
CORBEL_API void resetCallCounts();
// While on, each call records its size arguments (capacities or descriptor sizes;
// the three slot capacities for the information records), oldest first.
CORBEL_API void recordSizes(bool on);
CORBEL_API std::vector<std::vector<int32_t>> sizeArguments(Function function);

// Messages are kept in partitions, one for each live thread that created any; the
// partition of an ended thread keeps its messages and serves the next new thread.
// The number of partitions there are, for tests.
CORBEL_API size_t partitionCount();

// Back to an empty broker: no messages, nodes, exits, names, faults or counts.
CORBEL_API void reset();

}  // namespace corbel
