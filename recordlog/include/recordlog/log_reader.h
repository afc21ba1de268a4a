// Reads a record log file front to back, skipping damage.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "recordlog/record_log.h"

namespace trelmon::recordlog {

class LogReader {
 public:
  // Reads the open file fd (not taken: the caller closes it) from offset on, to its
  // end; the file is no longer written, so a record cut at its end is a torn tail.
  LogReader(int fd, const Framing& framing, uint64_t offset, Accept accept = Accept());

  // The next acceptable whole record; its payload stays valid until the next call.
  // False at the end of the file (or where it can no longer be read).
  bool next(const unsigned char** payload, size_t* length);
  // Places where damage was skipped (a run of damaged bytes counts once).
  uint64_t damaged() const { return damaged_; }
  // The file offset after the last record returned.
  uint64_t offset() const { return offset_; }

 private:
  bool fill();

  const int fd_;
  const Framing framing_;
  const Accept accept_;
  std::string buffer_;
  size_t at_ = 0;            // first unread byte of buffer_
  uint64_t bufferStart_;     // file offset of buffer_[0]
  uint64_t offset_;
  bool end_ = false;         // the file has no more bytes
  bool inDamage_ = false;    // the last step skipped damage
  uint64_t damaged_ = 0;
};

}  // namespace trelmon::recordlog
