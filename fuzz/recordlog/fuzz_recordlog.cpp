// Reads the input as record log bytes, both as a file that may still grow and as one
// that ended. Properties: every step moves on and stays within the bytes; a record is
// one that appendRecord writes again byte for byte; a file that ended is read to its
// end with nothing left waiting; what the growing read took is a prefix of that.
#include <cstdlib>
#include <string>
#include <vector>

#include "recordlog/record_log.h"

using namespace trelmon::recordlog;

namespace {

// The offsets of the records read, and where the read stopped.
size_t readAll(const Framing& framing, const uint8_t* data, size_t size, bool final, std::vector<size_t>& records) {
  size_t at = 0;
  while (at < size) {
    const Step step = nextStep(framing, data + at, size - at, final, Accept());
    if (step.kind == Step::kMore) {
      if (final) std::abort();  // nothing can come: it must decide
      break;
    }
    if (step.size == 0 || step.size > size - at) std::abort();
    if (step.kind == Step::kRecord) {
      std::string again;
      if (!appendRecord(framing, data + at + kRecordHeaderSize, step.size - kRecordHeaderSize, again) ||
          again.size() != step.size || again.compare(0, again.size(), reinterpret_cast<const char*>(data + at),
                                                     step.size) != 0) {
        std::abort();
      }
      records.push_back(at);
    }
    at += step.size;
  }
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Framing framing = trelmon::recordlog::framing(4096);
  std::vector<size_t> ended, growing;
  if (readAll(framing, data, size, true, ended) != size) std::abort();
  readAll(framing, data, size, false, growing);
  if (growing.size() > ended.size()) std::abort();
  for (size_t i = 0; i < growing.size(); ++i) {
    if (growing[i] != ended[i]) std::abort();
  }
  return 0;
}
