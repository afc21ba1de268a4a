/* The tracking API: what the event writer hands to the tracking library. Records
   keep their field order and integer widths; pointers have this platform's width.
   Every function returns 0 on success. */
#ifndef TRELMON_TRACKING_TRACKING_API_H
#define TRELMON_TRACKING_TRACKING_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define WOKA_API __attribute__((visibility("default")))
#else
#define WOKA_API
#endif

/* Seconds since 1970 and a fraction of a second (units of 2^-32 s). */
typedef struct TrackingTimestamp {
  uint32_t seconds;
  uint32_t fraction;
} TrackingTimestamp;

/* One name/value pair of a values list; the lists in EventRecord point at the first
   node. value holds length bytes (plus a terminating 0 that length does not count). */
typedef struct ValueNode {
  struct ValueNode* next;    /* next node, NULL at the end */
  const char* name;          /* NUL-terminated name */
  const unsigned char* value;/* length bytes */
  uint16_t length;           /* number of value bytes */
} ValueNode;

/* What WOKA_shutdown answers beside 0 (every event acknowledged) when events were
   left unacknowledged: all of them kept in the library's spool for a later run, or
   some of them lost. */
#define WOKA_SHUTDOWN_SPOOLED 9
#define WOKA_SHUTDOWN_LOST 7

/* Caller types carried with a link id. */
#define WOKA_HORIZONTAL_CALLER_TYPE 6
#define WOKA_VERTICAL_CALLER_TYPE 10

/* One event, zero-filled before use; borrows every text and node it points at. */
typedef struct EventRecord {
  int32_t type;                        /* event type */
  uint32_t timestamp_seconds;          /* first timestamp word */
  uint32_t timestamp_fraction;         /* second timestamp word */
  const char* transaction_id;          /* text or NULL */
  uint16_t transaction_id_length;      /* length of that text */
  uint16_t reserved1;                  /* 0 */
  const ValueNode* transaction_data;   /* first node or NULL */
  int32_t horizontal_caller_type;      /* 6 when horizontal_link_id is set, else 0 */
  const char* horizontal_link_id;      /* text or NULL */
  uint8_t horizontal_link_id_length;   /* length of that text (modulo 256) */
  uint8_t reserved2[3];                /* 0 */
  const ValueNode* horizontal_stitch_ids; /* first node or NULL */
  int32_t vertical_caller_type;        /* 10 when vertical_link_id is set, else 0 */
  const char* vertical_link_id;        /* text or NULL */
  uint8_t vertical_link_id_length;     /* length of that text (modulo 256) */
  uint8_t reserved3[3];                /* 0 */
  const ValueNode* vertical_stitch_ids;   /* first node or NULL */
  const ValueNode* horizontal_context;    /* first node or NULL */
  const ValueNode* vertical_context;      /* first node or NULL */
  int32_t blocked;                     /* always 0 */
  int32_t reserved4;                   /* 0 */
} EventRecord;

/* Owned by the event writer, given by address to init, shutdown and every track call;
   the library keeps its connection state per settings object. */
typedef struct ConnectionSettings {
  const char* server;              /* "tcp:HOST:PORT", NUL-terminated */
  int32_t connect_timeout;         /* milliseconds per connection attempt */
  int32_t connect_retries;         /* further attempts after the first */
  int32_t connect_retry_interval;  /* milliseconds between attempts */
  uint32_t reserved1;              /* 0 */
  uint32_t reserved2;              /* 0 */
  uint16_t queue_size;             /* unacknowledged events the library keeps */
  uint16_t padding;                /* 0 */
} ConnectionSettings;

typedef int32_t (*WOKA_check_version_fn)(int32_t);
typedef int32_t (*WOKA_init_fn)(ConnectionSettings*);
typedef int32_t (*WOKA_shutdown_fn)(ConnectionSettings*);
typedef int32_t (*WOKA_track_fn)(ConnectionSettings*, const EventRecord*);
typedef void (*WOKA_time_fn)(TrackingTimestamp*);

/* 0 when the library can serve this caller. */
WOKA_API int32_t WOKA_check_version_(int32_t version);
/* Opens the connection that settings names; 0 when it is open. */
WOKA_API int32_t WOKA_init(ConnectionSettings* settings);
/* Delivers what is still pending and closes the connection; 0 on success. */
WOKA_API int32_t WOKA_shutdown(ConnectionSettings* settings);
/* Accepts one event for delivery; the record is valid only during the call.
   Non-zero only when the event could not be accepted at all. */
WOKA_API int32_t WOKA_track(ConnectionSettings* settings, const EventRecord* record);
/* Fills the current time. */
WOKA_API void WOKA_time(TrackingTimestamp* timestamp);

/* What the tracking library of this process has done since it was loaded: a report
   for the program that loaded it (a broker at the end of a run, a tool). Counts only
   grow; they survive WOKA_shutdown. */
typedef struct TrackingCounts {
  uint64_t tracked;       /* events WOKA_track accepted */
  uint64_t acknowledged;  /* of them, events the server confirmed as stored */
  uint64_t spooled;       /* events kept in the library's spool to be sent by a later run */
  uint64_t resent;        /* spooled events of earlier runs that the server confirmed */
  uint64_t dropped;       /* events lost: the spool was full or could not be written */
} TrackingCounts;
typedef void (*WOKA_counts_fn)(TrackingCounts*);
/* Fills counts (zero-filled first). */
WOKA_API void WOKA_counts(TrackingCounts* counts);

/* Sends events that the caller kept under an identity of its own: session (16 bytes)
   and the seqs first_seq, first_seq + 1, ... of the count records, on a connection of
   their own, within the settings' connection (opened by WOKA_init). The server holds a
   session's events in unbroken seq order and skips those it holds, so sending the same
   events again under the same identity never stores them twice. Returns once the
   server confirmed them (0), or with what it holds of the session in *stored:
   WOKA_RESEND_GAP when it holds less than first_seq - 1 (send again from *stored + 1),
   WOKA_RESEND_TOO_LARGE, another non-zero code when the connection failed (*stored tells how far it got). */
#define WOKA_RESEND_GAP 10
#define WOKA_RESEND_TOO_LARGE 5 /* a record does not fit a frame; nothing was sent */
typedef int32_t (*WOKA_resend_fn)(ConnectionSettings*, const uint8_t*, uint64_t, const EventRecord*, uint32_t,
                                  uint64_t*);
WOKA_API int32_t WOKA_resend(ConnectionSettings* settings, const uint8_t* session, uint64_t first_seq,
                             const EventRecord* records, uint32_t count, uint64_t* stored);

/* The record layout: the widths and order of the original 32-bit record, with
   pointers of this platform's width. */
#ifdef __cplusplus
#define WOKA_STATIC_ASSERT static_assert
#else
#define WOKA_STATIC_ASSERT _Static_assert
#endif
WOKA_STATIC_ASSERT(sizeof(TrackingTimestamp) == 8, "timestamp is two 32-bit words");
#if UINTPTR_MAX == 0xFFFFFFFFu
WOKA_STATIC_ASSERT(sizeof(EventRecord) == 72, "event record is 72 bytes");
WOKA_STATIC_ASSERT(sizeof(ConnectionSettings) == 28, "settings are 28 bytes");
#else
WOKA_STATIC_ASSERT(offsetof(EventRecord, transaction_id) == 16, "record layout");
WOKA_STATIC_ASSERT(offsetof(EventRecord, transaction_id_length) == 24, "record layout");
WOKA_STATIC_ASSERT(offsetof(EventRecord, transaction_data) == 32, "record layout");
WOKA_STATIC_ASSERT(offsetof(EventRecord, horizontal_caller_type) == 40, "record layout");
WOKA_STATIC_ASSERT(offsetof(EventRecord, horizontal_link_id) == 48, "record layout");
WOKA_STATIC_ASSERT(offsetof(EventRecord, horizontal_link_id_length) == 56, "record layout");
WOKA_STATIC_ASSERT(offsetof(EventRecord, horizontal_stitch_ids) == 64, "record layout");
WOKA_STATIC_ASSERT(offsetof(EventRecord, vertical_caller_type) == 72, "record layout");
WOKA_STATIC_ASSERT(offsetof(EventRecord, vertical_link_id) == 80, "record layout");
WOKA_STATIC_ASSERT(offsetof(EventRecord, vertical_link_id_length) == 88, "record layout");
WOKA_STATIC_ASSERT(offsetof(EventRecord, vertical_stitch_ids) == 96, "record layout");
WOKA_STATIC_ASSERT(offsetof(EventRecord, horizontal_context) == 104, "record layout");
WOKA_STATIC_ASSERT(offsetof(EventRecord, vertical_context) == 112, "record layout");
WOKA_STATIC_ASSERT(offsetof(EventRecord, blocked) == 120, "record layout");
WOKA_STATIC_ASSERT(sizeof(EventRecord) == 128, "event record with 64-bit pointers");
WOKA_STATIC_ASSERT(offsetof(ConnectionSettings, connect_timeout) == 8, "settings layout");
WOKA_STATIC_ASSERT(offsetof(ConnectionSettings, queue_size) == 28, "settings layout");
WOKA_STATIC_ASSERT(sizeof(ConnectionSettings) == 32, "settings with a 64-bit pointer");
#endif
WOKA_STATIC_ASSERT(offsetof(ValueNode, length) == 3 * sizeof(void*), "node layout");

#ifdef __cplusplus
}
#endif

#endif
