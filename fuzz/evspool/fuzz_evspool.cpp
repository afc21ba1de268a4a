// Reads the input as a spool file. Properties: the reader ends; every record it gives
// is an EVENT frame that fills its length, with seqs rising; and it never claims more
// damaged records than a valid header announced.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "spool_file.h"

using namespace trelmon::evsink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("spool", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return 0;
  }
  SpoolReader reader(fd);  // owns fd
  SpoolRecord record;
  uint64_t last = 0, records = 0;
  while (reader.next(record)) {
    const auto* frame = reinterpret_cast<const unsigned char*>(record.frame.data());
    if (record.frame.size() < trelmon::tt::kFrameHeader + 8 ||
        trelmon::tt::frameBodyLength(frame) + 4 != record.frame.size() || frame[5] != trelmon::tt::kFrameEvent) {
      std::abort();
    }
    if (records > 0 && record.seq <= last) std::abort();
    last = record.seq;
    ++records;
  }
  if (!reader.headerValid() && reader.damaged() != records) std::abort();
  return 0;
}
