// The library's exported entry points. Each carries the C library's name for the
// function (an assembler label) and forwards to the internal one; nothing inside the
// library calls these. This file must never see <pthread.h>.
#include "internal.h"

#if defined(_PTHREAD_H) || defined(_BITS_PTHREADTYPES_COMMON_H)
#error "the exported names must not meet the C library's thread declarations"
#endif

#define MTC_EXPORT __attribute__((visibility("default")))

using namespace trelmon::mtcompat;

// One entry point per row of the list: the exported name as an assembler label on a
// function of our own, forwarding to the internal function.
#define MTC_ENTRY_POINT(name, result, parameters, arguments, internal)               \
  extern "C" MTC_EXPORT result mtc_export_##name parameters __asm__(#name);          \
  extern "C" result mtc_export_##name parameters { return internal arguments; }
MTC_FUNCTIONS(MTC_ENTRY_POINT)
#undef MTC_ENTRY_POINT
