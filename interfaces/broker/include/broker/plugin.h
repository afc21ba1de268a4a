/* The broker's plug-in interface: the functions a user exit calls, the records it
 * shares with the broker and the callbacks it registers. Declared once, here, for
 * both sides; plain C, so that a plug-in written in C can include it too. */
#ifndef BROKER_PLUGIN_H
#define BROKER_PLUGIN_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#define BROKER_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* UTF-16 code unit of the broker's strings (NUL-terminated): 16 bits unsigned in both
 * languages (C's char16_t is uint_least16_t). */
typedef char16_t BrokerChar;

/* Opaque handles owned by the broker. A local environment is a message as well. */
typedef struct BrokerMessage BrokerMessage;
typedef struct BrokerElement BrokerElement;
typedef struct BrokerNode BrokerNode;
typedef struct BrokerConnection BrokerConnection;

/* Return codes. The first five are the ones plug-ins act upon. */
enum {
  CCI_SUCCESS = 0,
  CCI_BUFFER_TOO_SMALL = 22,    /* the result is the size required, without terminator */
  CCI_INVALID_CODEPAGE = 34,
  CCI_INVALID_EXIT_NAME = 43,
  CCI_DUPLICATE_EXIT = 44,
  CCI_FAILURE = 1,              /* injected or otherwise unexplained failure */
  CCI_INVALID_OBJECT = 2,       /* a handle the broker does not know */
  CCI_INVALID_ARGUMENT = 3,     /* a null pointer, a bad record or table */
  CCI_NO_VALUE = 4,             /* the element holds no value of the kind asked for */
  CCI_NOT_FOUND = 5,            /* no such attribute, no node at that end */
  CCI_INVALID_DATA = 6          /* text that is not valid UTF-8 or UTF-16 */
};

enum { CCI_CODEPAGE_UTF8 = 1208 };

/* Search modes (bits) and element types of the element tree. */
enum { CCI_MATCH_TYPE = 1, CCI_MATCH_NAME = 4 };
enum { CCI_ELEMENT_ANY = 0, CCI_ELEMENT_NAME = 1, CCI_ELEMENT_ATTRIBUTE = 2 };

/* A string slot: the caller's buffer and capacity; the broker fills the units it
 * delivered and the units of the whole value. Cut short exactly when delivered < whole. */
typedef struct BrokerString {
  BrokerChar* buffer;
  int32_t capacity;
  int32_t delivered;
  int32_t whole;
} BrokerString;

enum { BROKER_INFO_VERSION = 0x10001 };

/* Identity of the broker process, for cciGetBrokerInfo. */
typedef struct BrokerInfoRecord {
  int32_t version;  /* BROKER_INFO_VERSION */
  BrokerString brokerName;
  BrokerString executionGroupName;
  BrokerString queueManagerName;
  int32_t reserved[4];
} BrokerInfoRecord;

/* The words a caller puts in NodeInfoRecord.detail. Their meaning is the broker's;
 * callers always pass these values and the broker stand-in does not read them. */
enum { NODE_INFO_DETAIL_WORD0 = 1, NODE_INFO_DETAIL_WORD1 = 5 };

/* Facts about a node, for cniGetBrokerInfo. Slots with a null buffer are skipped. */
typedef struct NodeInfoRecord {
  int32_t version;  /* BROKER_INFO_VERSION */
  BrokerString nodeName;
  BrokerString nodeTypeName;
  BrokerString messageFlowName;
  int32_t reserved[4];
  int32_t detail[2];  /* NODE_INFO_DETAIL_WORD0, NODE_INFO_DETAIL_WORD1 */
  int32_t reserved2[5];
} NodeInfoRecord;

/* A caller's byte buffer. */
typedef struct ByteArrayDescriptor {
  uint8_t* pointer;
  int32_t size;
} ByteArrayDescriptor;

typedef struct BrokerDate {
  int32_t year;
  int32_t month;
  int32_t day;
} BrokerDate;

typedef struct BrokerGmtTime {
  int32_t hour;
  int32_t minute;
  float seconds;
} BrokerGmtTime;

/* Callbacks of a user exit. The context is the one given at registration. */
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

typedef struct UserExitFunctionTable {
  int32_t reserved;       /* 0 */
  char eyecatcher[4];     /* 'X' 'V' 'F' 'T' */
  int32_t version;        /* USER_EXIT_TABLE_VERSION */
  UserExitInputMessageFunction inputMessage;
  UserExitTransactionEventFunction transactionEvent;
  UserExitPropagatedMessageFunction propagatedMessage;
  UserExitNodeCompletionFunction nodeCompletion;
} UserExitFunctionTable;

/* Every function takes a pointer to a return code first and sets it. */
BROKER_API void cciRegisterUserExit(int* rc, const BrokerChar* exitName, void* context,
                                    const UserExitFunctionTable* table);
BROKER_API BrokerNode* cciGetSourceNode(int* rc, BrokerConnection* connection);
BROKER_API BrokerNode* cciGetTargetNode(int* rc, BrokerConnection* connection);
BROKER_API int32_t cciGetNodeType(int* rc, BrokerNode* node, BrokerChar* buffer,
                                  int32_t capacity);
BROKER_API int32_t cciGetNodeAttribute(int* rc, BrokerNode* node, const BrokerChar* name,
                                       BrokerChar* buffer, int32_t capacity);
BROKER_API void cciGetBrokerInfo(int* rc, BrokerInfoRecord* record);
BROKER_API void cniGetBrokerInfo(int* rc, BrokerNode* node, NodeInfoRecord* record);
BROKER_API int32_t cciMbsToUcs(int* rc, const char* text, BrokerChar* buffer, int32_t capacity,
                               int32_t codepage);
BROKER_API int32_t cciUcsToMbs(int* rc, const BrokerChar* text, char* buffer, int32_t capacity,
                               int32_t codepage);
BROKER_API BrokerElement* cniRootElement(int* rc, BrokerMessage* message);
BROKER_API BrokerElement* cniLastChild(int* rc, BrokerElement* element);
BROKER_API BrokerElement* cniSearchFirstChild(int* rc, BrokerElement* element, int32_t mode,
                                              int32_t type, const BrokerChar* name);
BROKER_API BrokerElement* cniSearchNextSibling(int* rc, BrokerElement* element, int32_t mode,
                                               int32_t type, const BrokerChar* name);
BROKER_API int32_t cniElementName(int* rc, BrokerElement* element, BrokerChar* buffer,
                                  int32_t capacity);
BROKER_API int32_t cniElementCharacterValue(int* rc, BrokerElement* element, BrokerChar* buffer,
                                            int32_t capacity);
BROKER_API BrokerDate cniElementDateValue(int* rc, BrokerElement* element);
BROKER_API BrokerGmtTime cniElementGmtTimeValue(int* rc, BrokerElement* element);
BROKER_API int32_t cniElementByteArrayValue(int* rc, BrokerElement* element,
                                            const ByteArrayDescriptor* value);
/* Serialises the element's subtree as UTF-8 XML; a domain folder (a child of a
 * message root) contributes its content only. */
BROKER_API int32_t cniElementAsBitstream(int* rc, BrokerElement* element,
                                         const ByteArrayDescriptor* value,
                                         const BrokerChar* messageType,
                                         const BrokerChar* messageSet,
                                         const BrokerChar* messageFormat, int32_t encoding,
                                         int32_t codepage, int32_t options);
#ifdef __cplusplus
}
#endif

#endif /* BROKER_PLUGIN_H */
