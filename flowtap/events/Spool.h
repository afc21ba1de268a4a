// Events kept on local disk for a later delivery: a directory of segments (record log
// files) that one thread appends to and another reads from, in order (format and
// rules in recordlog/README.md).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "events/SpoolRecord.h"

namespace trelmon::domains::mb::userexit {

// One writer thread (append) and one reader thread (read, consume) at a time; the
// owner opens it before both start and closes it after both ended. Segments that
// earlier runs left, and that no other live process holds, are read first, oldest
// first; then this run's segments in the order they were written. A process holds
// the segments it reads or writes with an exclusive lock, so two processes sharing the
// directory never read the same records.
class Spool {
 public:
  // dir is a native path; limitBytes bounds the directory's spool files together.
  // Directories missing below base (default: dir's parent) are made private to the
  // owner (0700), as dir itself is made; segment files are 0600.
  Spool(const std::string& dir, uint64_t limitBytes, const std::string& base = std::string());
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Makes the directory and takes the segments left by earlier runs; segments of
  // another user are refused at ERROR. False (and error() says why) when the
  // directory cannot be used or belongs to another user; nothing can be spooled then.
  bool open();
  const std::string& error() const { return error_; }

  // Appends framed records at the end of the spool: one write.
  // front puts them ahead of every record this run wrote (events that were older than
  // those). False when the limit would be passed or writing failed; nothing of them is
  // kept then.
  bool append(const std::string& bytes, bool front = false);

  // The next records to deliver (at most about maxBytes of them), the first segment's
  // only. Damaged records and torn ends are skipped and counted in damaged().
  //
  // Identity: the records of a segment written by this version carry one: a session
  // derived from the segment's name (and, after damage, from the place where whole
  // records start again) and their number from 1 in that session. A chunk's records
  // are of one session with consecutive seqs, so that a server that holds a
  // session's events skips the ones it has, whoever sends them again.
  typedef std::array<uint8_t, 16> SessionId;
  struct Chunk {
    std::string bytes;
    std::vector<std::pair<size_t, size_t>> payloads;  // offset and length in bytes
    bool fromEarlierRun = false;                      // read from a segment of an earlier run
    bool identified = false;   // session and firstSeq hold (segments of older versions have none)
    SessionId session{};
    uint64_t firstSeq = 0;     // of the first payload
  };
  bool read(Chunk& chunk, size_t maxBytes);
  // The first delivered records of the last chunk read are done: they are never read
  // again, by this run or a later one. The rest are read again by the next read().
  void consume(size_t delivered);
  // The server holds the last chunk's session only up to seq - 1, below the chunk:
  // the next read() starts again at the record numbered seq of that session.
  void rewind(uint64_t seq);
  // Records written and not yet consumed (this run's and the earlier runs' found).
  bool hasUnread();

  // Runs that used the directory before and ended without finishRun() (killed or
  // crashed before they logged their counts), found by open().
  unsigned unfinishedRuns() const { return unfinishedRuns_; }
  // This run logged its counts: its mark goes.
  void finishRun();

  uint64_t damaged() const;
  uint64_t bytes() const;  // bytes of the spool files this process holds
  // Closes every segment (consumed ones are deleted); reading and writing end.
  void close();

 private:
  struct Segment;
  std::unique_ptr<Segment> takeSegment(const std::string& name);
  bool readHeader(Segment& segment);
  void removeUnnamed(const std::vector<std::string>& names);
  bool startSegment(bool front);
  void dropFront();
  void saveConsumed(Segment& segment);
  // From the segment's consumed on (the start of a session), takes as delivered the
  // records that end at target at most and are numbered below targetSeq, so that the
  // session and seq at consumed are known.
  void place(Segment& segment, uint64_t target, uint64_t targetSeq);
  void takeRunMarks(const std::vector<std::string>& marks);
  void advance(Segment& segment, size_t delivered);

  const std::string dir_;
  const std::string base_;
  const uint64_t limit_;
  std::string error_;
  std::string prefix_;       // this run's segment names: time and process id
  uint32_t nextNumber_ = 1;  // of this run's next segment (0 is for the front one)
  std::string runMarkPath_;  // this run's mark, held locked while it runs
  int runMarkFd_ = -1;
  unsigned unfinishedRuns_ = 0;

  // Guards what follows. Held over a segment's creation and deletion and over the
  // rewrite of its header (small file operations), not over an append's write or a read.
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<Segment>> segments_;  // reading order
  Segment* tail_ = nullptr;                        // appended to; in segments_
  Segment* front_ = nullptr;                       // ahead of this run's others; in segments_
  uint64_t bytes_ = 0;
  uint64_t damaged_ = 0;
  size_t lastRead_ = 0;                    // records in the last chunk
  std::vector<uint64_t> lastReadEnds_;     // file offset after each of them
  uint64_t lastRunStart_ = 0;              // where the last chunk's session starts
  SessionId lastSession_{};
  uint64_t lastFirstSeq_ = 0;
};

}  // namespace trelmon::domains::mb::userexit
