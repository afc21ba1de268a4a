// The broker's plug-in interface: the functions a user exit calls, the records it
// shares with the broker and the callbacks it registers. Declared once, here.
#pragma once
#include <stdint.h>

#define CORBEL_API __attribute__((visibility("default")))

// UTF-16 code unit of the broker's strings (NUL-terminated).
typedef char16_t BrokerChar;

// Opaque handles owned by the broker. A local environment is a message as well.
struct BrokerMessage;
struct BrokerElement;
struct BrokerNode;
struct BrokerConnection;

// Return codes. The first five are the ones plug-ins act upon.
enum {
  CCI_SUCCESS = 0,
  CCI_BUFFER_TOO_SMALL = 22,    // the result is the size required, without terminator
  CCI_INVALID_CODEPAGE = 34,
  CCI_INVALID_EXIT_NAME = 43,
  CCI_DUPLICATE_EXIT = 44,
  CCI_FAILURE = 1,              // injected or otherwise unexplained failure
  CCI_INVALID_OBJECT = 2,       // a handle the broker does not know
  CCI_INVALID_ARGUMENT = 3,     // a null pointer, a bad record or table
  CCI_NO_VALUE = 4,             // the element holds no value of the kind asked for
  CCI_NOT_FOUND = 5,            // no such attribute, no node at that end
  CCI_INVALID_DATA = 6          // text that is not valid UTF-8 or UTF-16
};

enum { CCI_CODEPAGE_UTF8 = 1208 };

// Search modes (bits) and element types of the element tree.
enum { CCI_MATCH_TYPE = 1, CCI_MATCH_NAME = 4 };
enum { CCI_ELEMENT_ANY = 0, CCI_ELEMENT_NAME = 1, CCI_ELEMENT_ATTRIBUTE = 2 };

// A string slot: the caller's buffer and capacity; the broker fills the units it
// delivered and the units of the whole value. Cut short exactly when delivered < whole.
struct BrokerString {
  BrokerChar* buffer;
  int32_t capacity;
  int32_t delivered;
  int32_t whole;
};

enum { BROKER_INFO_VERSION = 0x10001 };

// Identity of the broker process, for cciGetBrokerInfo.
struct BrokerInfoRecord {
  int32_t version;  // BROKER_INFO_VERSION
  BrokerString brokerName;
  BrokerString executionGroupName;
  BrokerString queueManagerName;
  int32_t reserved[4];
};

// Facts about a node, for cniGetBrokerInfo. Slots with a null buffer are skipped.
struct NodeInfoRecord {
  int32_t version;  // BROKER_INFO_VERSION
  BrokerString nodeName;
  BrokerString nodeTypeName;
  BrokerString messageFlowName;
  int32_t reserved[4];
  int32_t detail[2];  // set to 1 and 5 by callers; not interpreted
  int32_t reserved2[5];
};

// A caller's byte buffer.
struct ByteArrayDescriptor {
  uint8_t* pointer;
  int32_t size;
};

struct BrokerDate {
  int32_t year;
  int32_t month;
  int32_t day;
};

struct BrokerGmtTime {
  int32_t hour;
  int32_t minute;
  float seconds;
};

// Callbacks of a user exit. The context is the one given at registration.
typedef void (*UserExitInputMessageFunction)(void* context, BrokerMessage* message,
    BrokerMessage* localEnvironment, BrokerMessage* exceptionList, BrokerMessage* environment,
    int32_t inputState, BrokerNode* node);
typedef void (*UserExitTransactionEventFunction)(void* context, BrokerNode* inputNode,
    int32_t transactionEvent, int32_t transactionState);
typedef void (*UserExitPropagatedMessageFunction)(void* context, BrokerMessage* message,
    BrokerMessage* localEnvironment, BrokerMessage* exceptionList, BrokerMessage* environment,
    BrokerConnection* connection);
typedef void (*UserExitNodeCompletionFunction)(void* context, BrokerMessage* message,
    BrokerMessage* localEnvironment, BrokerMessage* exceptionList, BrokerMessage* environment,
    BrokerConnection* connection, int32_t completionState);

#define USER_EXIT_TABLE_EYECATCHER "XVFT"
enum { USER_EXIT_TABLE_VERSION = 1 };

struct UserExitFunctionTable {
  int32_t reserved;       // 0
  char eyecatcher[4];     // 'X' 'V' 'F' 'T'
  int32_t version;        // USER_EXIT_TABLE_VERSION
  UserExitInputMessageFunction inputMessage;
  UserExitTransactionEventFunction transactionEvent;
  UserExitPropagatedMessageFunction propagatedMessage;
  UserExitNodeCompletionFunction nodeCompletion;
};

// Every function takes a pointer to a return code first and sets it.
extern "C" {
CORBEL_API void cciRegisterUserExit(int* rc, const BrokerChar* exitName, void* context,
                                    const UserExitFunctionTable* table);
CORBEL_API BrokerNode* cciGetSourceNode(int* rc, BrokerConnection* connection);
CORBEL_API BrokerNode* cciGetTargetNode(int* rc, BrokerConnection* connection);
CORBEL_API int32_t cciGetNodeType(int* rc, BrokerNode* node, BrokerChar* buffer,
                                  int32_t capacity);
CORBEL_API int32_t cciGetNodeAttribute(int* rc, BrokerNode* node, const BrokerChar* name,
                                       BrokerChar* buffer, int32_t capacity);
CORBEL_API void cciGetBrokerInfo(int* rc, BrokerInfoRecord* record);
CORBEL_API void cniGetBrokerInfo(int* rc, BrokerNode* node, NodeInfoRecord* record);
CORBEL_API int32_t cciMbsToUcs(int* rc, const char* text, BrokerChar* buffer, int32_t capacity,
                               int32_t codepage);
CORBEL_API int32_t cciUcsToMbs(int* rc, const BrokerChar* text, char* buffer, int32_t capacity,
                               int32_t codepage);
CORBEL_API BrokerElement* cniRootElement(int* rc, BrokerMessage* message);
CORBEL_API BrokerElement* cniLastChild(int* rc, BrokerElement* element);
CORBEL_API BrokerElement* cniSearchFirstChild(int* rc, BrokerElement* element, int32_t mode,
                                              int32_t type, const BrokerChar* name);
CORBEL_API BrokerElement* cniSearchNextSibling(int* rc, BrokerElement* element, int32_t mode,
                                               int32_t type, const BrokerChar* name);
CORBEL_API int32_t cniElementName(int* rc, BrokerElement* element, BrokerChar* buffer,
                                  int32_t capacity);
CORBEL_API int32_t cniElementCharacterValue(int* rc, BrokerElement* element, BrokerChar* buffer,
                                            int32_t capacity);
CORBEL_API BrokerDate cniElementDateValue(int* rc, BrokerElement* element);
CORBEL_API BrokerGmtTime cniElementGmtTimeValue(int* rc, BrokerElement* element);
CORBEL_API int32_t cniElementByteArrayValue(int* rc, BrokerElement* element,
                                            const ByteArrayDescriptor* value);
// Serialises the element's subtree as UTF-8 XML; a domain folder (a child of a
// message root) contributes its content only.
CORBEL_API int32_t cniElementAsBitstream(int* rc, BrokerElement* element,
                                         const ByteArrayDescriptor* value,
                                         const BrokerChar* messageType,
                                         const BrokerChar* messageSet,
                                         const BrokerChar* messageFormat, int32_t encoding,
                                         int32_t codepage, int32_t options);
}
