// One spool file: the events of one session that the server had not acknowledged
// when the library shut down, kept to be sent by a later run. A record log file
// (recordlog/README.md) of kind "evsink"; files of the format before it are still read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "recordlog/log_reader.h"
#include "recordlog/record_log.h"
#include "ttwire.h"

namespace trelmon::evsink {

inline constexpr char kSpoolSuffix[] = ".spool";
inline constexpr size_t kSpoolHeaderSize = recordlog::kFileHeaderSize;
inline constexpr size_t kRecordHeaderSize = recordlog::kRecordHeaderSize;
// A record's payload is one EVENT frame.
inline constexpr size_t kMaxRecordPayload = 4 + tt::kMaxFrameBody;

// The bytes a record of this frame takes in a spool file.
inline size_t spoolRecordSize(const std::string& frame) { return kRecordHeaderSize + frame.size(); }

// Writes the frames of session (consecutive seqs from firstSeq) as a new file in dir,
// created only for its owner. The file is locked from before it gets its final name
// until it is complete and synced, so that no reader takes it half written. Returns
// false (and leaves no file) when it cannot be written.
bool writeSpoolFile(const std::string& dir, const tt::SessionId& session, uint64_t firstSeq,
                    const std::deque<std::string>& frames, std::string& error);

// One event read back from a spool file.
struct SpoolRecord {
  uint64_t seq = 0;
  std::string frame;  // the whole EVENT frame, header included
};

// Reads a spool file front to back. Records whose marker, length, checksum or frame do
// not hold are skipped: the reader goes on at the next place where a whole record
// holds. What was skipped is known from the header's count once the end is reached.
class SpoolReader {
 public:
  // Takes fd (open for reading) and reads the header.
  explicit SpoolReader(int fd);
  ~SpoolReader();
  SpoolReader(const SpoolReader&) = delete;
  SpoolReader& operator=(const SpoolReader&) = delete;

  bool headerValid() const { return headerValid_; }
  const tt::SessionId& session() const { return session_; }
  // The next whole record in seq order; false at the end of the file.
  bool next(SpoolRecord& out);
  // Records the header announced that were not read whole (damaged or torn). Final
  // once next() has returned false; without a valid header, every record read counts.
  uint64_t damaged() const;

 private:
  void readHeader();

  int fd_;
  std::unique_ptr<recordlog::LogReader> log_;
  bool headerValid_ = false;
  tt::SessionId session_{};
  uint64_t firstSeq_ = 0;
  uint64_t count_ = 0;
  uint64_t lastSeq_ = 0;  // of the last record returned
  uint64_t read_ = 0;     // records returned
};

}  // namespace trelmon::evsink
