/* The shared sequence-number library: one 64-bit sequence for every process of the
   machine. Loaded at run time; both functions are looked up by name. */
#ifndef TRELMON_SEQUENCE_SHARED_SEQUENCE_H
#define TRELMON_SEQUENCE_SHARED_SEQUENCE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QAVOCOMMON_API __attribute__((visibility("default")))
#else
#define QAVOCOMMON_API
#endif

/* The next number of the shared sequence; never 0 in normal work, 0 on failure. */
typedef uint64_t (*QAVOCommon_IncrementSharedSeqNo_fn)(void);
/* Releases what the library holds for this process; called before it is unloaded. */
typedef void (*QAVOCommon_DisposeSharedSeqNoKey_fn)(void);

QAVOCOMMON_API uint64_t QAVOCommon_IncrementSharedSeqNo(void);
QAVOCOMMON_API void QAVOCommon_DisposeSharedSeqNoKey(void);

#ifdef __cplusplus
}
#endif

#endif
