// A stand-in for the shared sequence-number library: numbers from 41 up; the dispose
// call is counted in the file FAKE_SEQUENCE_DISPOSALS names, as the library itself is
// gone once the test could look.
#include <cstdio>
#include <cstdlib>

#include "sequence/shared_sequence.h"

namespace {
uint64_t next = 41;
}

extern "C" {

QAVOCOMMON_API uint64_t QAVOCommon_IncrementSharedSeqNo(void) { return next++; }

QAVOCOMMON_API void QAVOCommon_DisposeSharedSeqNoKey(void) {
  const char* path = std::getenv("FAKE_SEQUENCE_DISPOSALS");
  if (path == nullptr) return;
  if (FILE* file = std::fopen(path, "a")) {
    std::fputs("disposed\n", file);
    std::fclose(file);
  }
}

}  // extern "C"
