// The spool directory: segment files with a header that remembers how far they were
// delivered, appended by one thread, read and consumed by another.
#include "events/Spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "events/Crc32c.h"
#include "events/SpoolRecord.h"
#include "platform/files.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

const char kLabel[] = "TTEventWriter::spool";
// Segments of this version carry an identity for their records; segments written by
// the earlier version ("1") are still read and sent without one.
const char kMagic[8] = {'F', 'T', 'S', 'P', 'O', 'O', 'L', '2'};
const char kMagicWithoutIdentity[8] = {'F', 'T', 'S', 'P', 'O', 'O', 'L', '1'};
constexpr size_t kFileHeader = 32;  // magic, consumed offset, its checksum, zeros
const char kSuffix[] = ".spool";
const char kRunMark[] = ".run-";
// Bytes read at a time to find where an earlier run's delivery stopped.
constexpr size_t kPlaceBytes = 1 << 20;
// A segment is closed and a new one started at this size (or a quarter of the limit).
constexpr uint64_t kSegmentBytes = 64ull << 20;

uint32_t offsetChecksum(uint64_t offset) {
  return crc32c(0, &offset, sizeof offset);
}

void fileHeader(uint64_t consumed, unsigned char (&header)[kFileHeader]) {
  std::memset(header, 0, sizeof header);
  std::memcpy(header, kMagic, sizeof kMagic);
  std::memcpy(header + 8, &consumed, sizeof consumed);
  const uint32_t crc = offsetChecksum(consumed);
  std::memcpy(header + 16, &crc, sizeof crc);
}

bool writeAll(int fd, const char* bytes, size_t length, uint64_t offset) {
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool readAll(int fd, char* bytes, size_t length, uint64_t offset) {
  while (length > 0) {
    const ssize_t n = ::pread(fd, bytes, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

uint64_t mix64(uint64_t x) {  // splitmix64's finaliser
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The session of a segment's records from offset runStart on: the same for every
// process that reads the segment, and distinct for every segment (its name holds its
// run's start time, process id and number).
Spool::SessionId sessionOf(const std::string& name, uint64_t runStart) {
  uint64_t a = 0xCBF29CE484222325ull, b = 0x84222325CBF29CE4ull;
  for (unsigned char c : name) {
    a = (a ^ c) * 0x100000001B3ull;
    b = (b ^ c) * 0x100000001B3ull + 1;
  }
  a = mix64(a ^ runStart);
  b = mix64(b + runStart * 0x9E3779B97F4A7C15ull);
  Spool::SessionId session;
  for (int i = 0; i < 8; ++i) {
    session[i] = static_cast<uint8_t>(a >> (8 * i));
    session[8 + i] = static_cast<uint8_t>(b >> (8 * i));
  }
  return session;
}

bool isSegmentName(const std::string& name) {
  const size_t suffix = sizeof kSuffix - 1;
  return name.size() > suffix && name[0] != '.' && name.compare(name.size() - suffix, suffix, kSuffix) == 0;
}

}  // namespace

struct Spool::Segment {
  std::string name;
  std::string path;
  int fd = -1;               // open for reading and writing, locked by this process
  uint64_t size = 0;         // bytes that may be read
  uint64_t consumed = kFileHeader;  // offset of the first record not yet delivered
  uint64_t damageSeen = 0;   // damage before this offset is counted already
  bool earlier = false;      // left by an earlier run
  bool sealed = false;       // no more appends
  // The identity of the record at consumed: its session starts at runStart (the first
  // record, or the first whole one after damage), and it is number seq there. Known
  // once placed; a segment of an earlier run is placed by reading it up to consumed.
  bool identified = true;
  bool placed = true;
  uint64_t runStart = kFileHeader;
  SessionId session{};
  uint64_t seq = 1;
};

Spool::Spool(const std::string& dir, uint64_t limitBytes, const std::string& base)
    : dir_(dir), base_(base), limit_(limitBytes) {
  struct timeval now;
  ::gettimeofday(&now, nullptr);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%016" PRIu64 "-%07ld",
                static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec),
                static_cast<long>(::getpid()));
  prefix_ = prefix;
}

Spool::~Spool() { close(); }

bool Spool::open() {
  // Only the broker's user may read, add or remove spooled events, whatever the umask.
  const std::string base = base_.empty() ? dir_.substr(0, dir_.find_last_of('/')) : base_;
  if (!platform::make_owner_only_directories(base.empty() ? "/" : base, dir_)) {
    error_ = "cannot create " + dir_ + ": " + std::strerror(errno);
    return false;
  }
  struct stat dirInfo;
  if (::stat(dir_.c_str(), &dirInfo) != 0 || dirInfo.st_uid != ::geteuid()) {
    error_ = dir_ + " does not belong to this process's user";
    return false;
  }
  if ((dirInfo.st_mode & 07777) != 0700 && ::chmod(dir_.c_str(), 0700) != 0) {
    error_ = "cannot make " + dir_ + " private to its owner: " + std::strerror(errno);
    return false;
  }
  DIR* listing = ::opendir(dir_.c_str());
  if (listing == nullptr) {
    error_ = "cannot read " + dir_ + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names, runMarks;
  while (struct dirent* entry = ::readdir(listing)) {
    if (isSegmentName(entry->d_name)) names.push_back(entry->d_name);
    if (std::strncmp(entry->d_name, kRunMark, sizeof kRunMark - 1) == 0) runMarks.push_back(entry->d_name);
  }
  ::closedir(listing);
  takeRunMarks(runMarks);
  std::sort(names.begin(), names.end());  // names begin with their run's start time

  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& name : names) {
    auto segment = std::make_unique<Segment>();
    segment->name = name;
    segment->path = dir_ + "/" + name;
    segment->fd = ::open(segment->path.c_str(), O_RDWR | O_CLOEXEC);
    if (segment->fd < 0) continue;
    // Held by a live process (its own segments, or ones it is sending): not ours.
    if (::flock(segment->fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(segment->fd);
      continue;
    }
    struct stat info;
    unsigned char header[kFileHeader];
    if (::fstat(segment->fd, &info) == 0 && info.st_uid != ::geteuid()) {
      // Another user could have written any events into it.
      Logger::error(kLabel, "%s does not belong to this process's user; refused, left as it is",
                    segment->path.c_str());
      ::close(segment->fd);
      continue;
    }
    if (::fstat(segment->fd, &info) != 0 || !readAll(segment->fd, reinterpret_cast<char*>(header), kFileHeader, 0) ||
        (std::memcmp(header, kMagic, sizeof kMagic) != 0 &&
         std::memcmp(header, kMagicWithoutIdentity, sizeof kMagic) != 0)) {
      Logger::error(kLabel, "%s is not a spool file; left as it is", segment->path.c_str());
      ::close(segment->fd);
      continue;
    }
    uint64_t consumed = 0;
    uint32_t crc = 0;
    std::memcpy(&consumed, header + 8, sizeof consumed);
    std::memcpy(&crc, header + 16, sizeof crc);
    segment->size = static_cast<uint64_t>(info.st_size);
    segment->identified = std::memcmp(header, kMagic, sizeof kMagic) == 0;
    if (crc != offsetChecksum(consumed) || consumed < kFileHeader || consumed > segment->size) {
      // Skipping could lose events. Records with an identity are sent again from the
      // start harmlessly: the server skips what it holds of their sessions.
      Logger::error(kLabel,
                    segment->identified ? "%s: damaged header; its records are offered again from the start, "
                                          "and the server skips the ones it holds"
                                        : "%s: damaged header; its events are sent from the start",
                    segment->path.c_str());
      consumed = kFileHeader;
    }
    segment->consumed = consumed;
    segment->damageSeen = consumed;
    segment->placed = !segment->identified || consumed == kFileHeader;
    segment->session = sessionOf(name, kFileHeader);
    segment->earlier = true;
    segment->sealed = true;
    bytes_ += segment->size;
    segments_.push_back(std::move(segment));
  }
  return true;
}

// A run marks the directory while it uses it and removes its mark once it has
// logged its counts; a mark that no live process holds is the mark of a run that
// ended without them (killed, or crashed).
void Spool::takeRunMarks(const std::vector<std::string>& marks) {
  for (const std::string& name : marks) {
    const std::string path = dir_ + "/" + name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat info;
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ++unfinishedRuns_;
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
  runMarkPath_ = dir_ + "/" + kRunMark + prefix_;
  runMarkFd_ = ::open(runMarkPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (runMarkFd_ >= 0 && ::flock(runMarkFd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(runMarkFd_);
    runMarkFd_ = -1;
  }
}

void Spool::finishRun() {
  if (runMarkFd_ < 0) return;
  ::unlink(runMarkPath_.c_str());
  ::close(runMarkFd_);
  runMarkFd_ = -1;
}

bool Spool::startSegment(bool front) {
  char number[16];
  const uint32_t n = front ? 0 : nextNumber_++;
  std::snprintf(number, sizeof number, "-%06u", static_cast<unsigned>(n));
  const std::string name = prefix_ + number + kSuffix;
  auto segment = std::make_unique<Segment>();
  segment->name = name;
  segment->path = dir_ + "/" + name;
  segment->session = sessionOf(name, kFileHeader);
  // Made under a hidden name and locked before it gets its own, so that no other
  // process starting now can take it.
  const std::string hidden = dir_ + "/." + name + ".new";
  segment->fd = ::open(hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (segment->fd < 0) {
    error_ = "cannot create " + hidden + ": " + std::strerror(errno);
    return false;
  }
  unsigned char header[kFileHeader];
  fileHeader(kFileHeader, header);
  if (::flock(segment->fd, LOCK_EX | LOCK_NB) != 0 ||
      !writeAll(segment->fd, reinterpret_cast<const char*>(header), kFileHeader, 0) ||
      ::rename(hidden.c_str(), segment->path.c_str()) != 0) {
    error_ = "cannot start " + segment->path + ": " + std::strerror(errno);
    ::close(segment->fd);
    ::unlink(hidden.c_str());
    return false;
  }
  segment->size = kFileHeader;
  segment->damageSeen = kFileHeader;
  bytes_ += kFileHeader;
  if (front) {
    // Ahead of this run's other segments, behind the earlier runs' ones.
    auto at = std::find_if(segments_.begin(), segments_.end(),
                           [](const std::unique_ptr<Segment>& s) { return !s->earlier; });
    front_ = segment.get();
    segments_.insert(at, std::move(segment));
  } else {
    if (tail_ != nullptr) tail_->sealed = true;
    tail_ = segment.get();
    segments_.push_back(std::move(segment));
  }
  return true;
}

bool Spool::append(const std::string& bytes, bool front) {
  Segment* target = nullptr;
  uint64_t offset = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t segmentBytes = std::max<uint64_t>(std::min<uint64_t>(kSegmentBytes, limit_ / 4), 1u << 20);
    if (bytes_ + bytes.size() + kFileHeader > limit_) {
      error_ = "its limit of " + std::to_string(limit_) + " bytes is reached";
      return false;
    }
    if (front ? front_ == nullptr : tail_ == nullptr || tail_->size >= segmentBytes) {
      if (!startSegment(front)) return false;
    }
    target = front ? front_ : tail_;
    offset = target->size;
    bytes_ += bytes.size();
  }
  // The reader never reads past size, so the write needs no lock.
  const bool written = writeAll(target->fd, bytes.data(), bytes.size(), offset);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!written) {
    error_ = "cannot write " + target->path + ": " + std::strerror(errno);
    bytes_ -= bytes.size();
    if (::ftruncate(target->fd, static_cast<off_t>(offset)) != 0) target->sealed = true;
    return false;
  }
  target->size = offset + bytes.size();
  return true;
}

bool Spool::hasUnread() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& s : segments_) {
    if (s->consumed < s->size) return true;
  }
  return false;
}

void Spool::dropFront() {
  Segment& front = *segments_.front();
  if (&front == tail_) tail_ = nullptr;
  if (&front == front_) front_ = nullptr;
  ::unlink(front.path.c_str());
  ::close(front.fd);
  bytes_ -= front.size;
  segments_.pop_front();
}

bool Spool::read(Chunk& chunk, size_t maxBytes) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!segments_.empty() && !segments_.front()->placed) {
      Segment& segment = *segments_.front();
      const uint64_t target = segment.consumed;
      segment.consumed = kFileHeader;
      segment.placed = true;
      lock.unlock();
      place(segment, target, UINT64_MAX);
    }
  }
  chunk.bytes.clear();
  chunk.payloads.clear();
  lastReadEnds_.clear();
  lastRead_ = 0;
  for (;;) {
    Segment* segment = nullptr;
    uint64_t from = 0, to = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Finished segments go; this run's last one stays while it may grow.
      while (!segments_.empty() && segments_.front()->consumed >= segments_.front()->size &&
             (segments_.front()->sealed || segments_.front().get() != tail_)) {
        dropFront();
      }
      if (segments_.empty() || segments_.front()->consumed >= segments_.front()->size) return false;
      segment = segments_.front().get();
      from = segment->consumed;
      to = segment->size;
      chunk.identified = segment->identified;
      lastRunStart_ = segment->runStart;
      lastSession_ = segment->session;
      lastFirstSeq_ = segment->seq;
    }
    const bool toEnd = to - from <= std::max<uint64_t>(maxBytes, kSpoolRecordHeader + kMaxSpoolPayload);
    const size_t length = toEnd ? static_cast<size_t>(to - from)
                                : std::max<size_t>(maxBytes, kSpoolRecordHeader + kMaxSpoolPayload);
    chunk.bytes.resize(length);
    if (!readAll(segment->fd, &chunk.bytes[0], length, from)) {
      Logger::error(kLabel, "cannot read %s: %s; its events stay in the spool", segment->path.c_str(),
                    std::strerror(errno));
      return false;
    }
    chunk.fromEarlierRun = segment->earlier;
    const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.bytes.data());
    // Whether this segment can still grow: a record cut at its end is then not torn.
    const bool growing = !segment->sealed && !segment->earlier;
    size_t at = 0;
    uint64_t skippedTo = from;  // damage found up to here
    while (at < length) {
      size_t size = 0;
      SpoolFrame frame = checkSpoolFrame(bytes + at, length - at, &size);
      // A record whose payload does not decode cannot keep its place in its session:
      // it is damage, and the records after it go as a session of their own.
      if (frame == SpoolFrame::kWhole &&
          !probe_.decode(bytes + at + kSpoolRecordHeader, size - kSpoolRecordHeader)) {
        frame = SpoolFrame::kDamaged;
      }
      if (frame == SpoolFrame::kWhole) {
        chunk.payloads.emplace_back(at + kSpoolRecordHeader, size - kSpoolRecordHeader);
        at += size;
        lastReadEnds_.push_back(from + at);
        continue;
      }
      if (frame == SpoolFrame::kIncomplete && (!toEnd || growing)) break;  // the rest comes with the next read
      // Damage ends the chunk: the records after it go as a session of their own.
      if (!chunk.payloads.empty()) break;
      // Find the next whole record after it, or give up the rest of the read.
      size_t next = at + 1;
      for (; next < length; ++next) {
        if (bytes[next] != (kSpoolRecordMarker & 0xFF)) continue;
        size_t ignored = 0;
        const SpoolFrame candidate = checkSpoolFrame(bytes + next, length - next, &ignored);
        if (candidate == SpoolFrame::kWhole || (candidate == SpoolFrame::kIncomplete && !toEnd)) break;
      }
      if (from + at >= segment->damageSeen) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++damaged_;
        segment->damageSeen = from + next;
        Logger::error(kLabel, "%s: damaged spool record at offset %" PRIu64 " (%zu bytes) skipped",
                      segment->path.c_str(), from + at, next - at);
      }
      at = next;
      skippedTo = from + at;
      lastRunStart_ = skippedTo;
      lastSession_ = sessionOf(segment->name, skippedTo);
      lastFirstSeq_ = 1;
    }
    chunk.session = lastSession_;
    chunk.firstSeq = lastFirstSeq_;
    if (!chunk.payloads.empty()) {
      lastRead_ = chunk.payloads.size();
      return true;
    }
    // Nothing whole in this read: what was skipped is done with.
    std::lock_guard<std::mutex> lock(mutex_);
    if (skippedTo == from) return false;
    segment->consumed = skippedTo;
    segment->runStart = lastRunStart_;
    segment->session = lastSession_;
    segment->seq = 1;
    saveConsumed(*segment);
  }
}

void Spool::place(Segment& segment, uint64_t target, uint64_t targetSeq) {
  // Reads as the delivery would, and takes as delivered every record that ends at
  // target at most, until the record numbered targetSeq of its session.
  Chunk chunk;
  while (read(chunk, kPlaceBytes)) {
    size_t take = 0;
    while (take < lastReadEnds_.size() && lastReadEnds_[take] <= target && lastFirstSeq_ + take < targetSeq) ++take;
    if (take == 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    advance(segment, take);
    if (take < lastReadEnds_.size()) break;
  }
  lastRead_ = 0;
}

void Spool::saveConsumed(Segment& segment) {
  unsigned char header[kFileHeader];
  fileHeader(segment.consumed, header);
  // Only the offset and its checksum change; a torn write fails the checksum, and the
  // segment is then sent again from its start.
  writeAll(segment.fd, reinterpret_cast<const char*>(header) + 8, 12, 8);
}

void Spool::advance(Segment& segment, size_t delivered) {
  segment.consumed = lastReadEnds_[delivered - 1];
  segment.runStart = lastRunStart_;
  segment.session = lastSession_;
  segment.seq = lastFirstSeq_ + delivered;
}

void Spool::consume(size_t delivered) {
  delivered = std::min(delivered, lastRead_);
  if (delivered == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (segments_.empty()) return;
  Segment& segment = *segments_.front();
  advance(segment, delivered);
  saveConsumed(segment);
  lastRead_ = 0;
}

void Spool::rewind(uint64_t seq) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (segments_.empty() || lastRead_ == 0 || seq >= lastFirstSeq_) return;
  Segment& segment = *segments_.front();
  const uint64_t until = segment.consumed;
  segment.consumed = lastRunStart_;
  segment.runStart = lastRunStart_;
  segment.session = lastSession_;
  segment.seq = 1;
  lock.unlock();
  place(segment, until, std::max<uint64_t>(seq, 1));
  lock.lock();
  saveConsumed(segment);
}

uint64_t Spool::damaged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return damaged_;
}

uint64_t Spool::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

void Spool::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!segments_.empty()) {
    Segment& front = *segments_.front();
    if (front.consumed >= front.size) {
      dropFront();
      continue;
    }
    ::close(front.fd);
    if (&front == tail_) tail_ = nullptr;
    if (&front == front_) front_ = nullptr;
    segments_.pop_front();
  }
  tail_ = nullptr;
  front_ = nullptr;
  bytes_ = 0;
}

}  // namespace trelmon::domains::mb::userexit
