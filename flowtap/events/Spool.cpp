// The spool directory: record log files (segments) whose header remembers how far
// they were delivered, appended by one thread, read and consumed by another. Every
// change to a file goes through the platform's file layer.
#include "events/Spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "events/SpoolRecord.h"
#include "platform/file_handles.h"
#include "platform/files.h"
#include "recordlog/abandoned_file.h"
#include "recordlog/crc32c.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

const char kLabel[] = "TTEventWriter::spool";
// The record log's kind for the plug-in's segments.
const char kKind[] = "flowtap";
// Segments written before the record log: "2" with identities for their records,
// "1" without. Still read; never written.
const char kEarlierMagic[8] = {'F', 'T', 'S', 'P', 'O', 'O', 'L', '2'};
const char kEarlierMagicWithoutIdentity[8] = {'F', 'T', 'S', 'P', 'O', 'O', 'L', '1'};
constexpr size_t kEarlierHeader = 32;  // magic, consumed offset, its checksum, zeros
const char kSuffix[] = ".spool";
const char kNewSuffix[] = ".spool.new";
const char kRunMark[] = ".run-";
// Bytes read at a time to find where an earlier run's delivery stopped.
constexpr size_t kPlaceBytes = 1 << 20;
// A segment is closed and a new one started at this size (or a quarter of the limit).
constexpr uint64_t kSegmentBytes = 64ull << 20;

// The owner fields of a segment's header: the consumed offset, then zeros.
recordlog::OwnerFields consumedFields(uint64_t consumed) {
  recordlog::OwnerFields fields{};
  std::memcpy(fields.data(), &consumed, sizeof consumed);
  return fields;
}

uint32_t earlierOffsetChecksum(uint64_t offset) { return recordlog::crc32c(0, &offset, sizeof offset); }

bool endsWith(const std::string& name, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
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

bool isSegmentName(const std::string& name) { return name[0] != '.' && endsWith(name, kSuffix); }

// A segment that its run made and never named: it holds no record yet.
bool isUnnamedSegment(const std::string& name) { return name[0] == '.' && endsWith(name, kNewSuffix); }

}  // namespace

struct Spool::Segment {
  std::string name;
  std::string path;
  int fd = -1;               // open for reading and writing, locked by this process
  bool earlierFormat = false;  // written before the record log: its header and framing
  uint64_t headerSize = recordlog::kFileHeaderSize;
  recordlog::Framing framing = spoolFraming();
  uint64_t size = 0;         // bytes that may be read
  uint64_t consumed = recordlog::kFileHeaderSize;  // offset of the first record not yet delivered
  uint64_t damageSeen = 0;   // damage before this offset is counted already
  bool earlier = false;      // left by an earlier run
  bool sealed = false;       // no more appends
  // The identity of the record at consumed: its session starts at runStart (the first
  // record, or the first whole one after damage), and it is number seq there. Known
  // once placed; a segment of an earlier run is placed by reading it up to consumed.
  bool identified = true;
  bool placed = true;
  uint64_t runStart = recordlog::kFileHeaderSize;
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
  std::vector<std::string> names, runMarks, unnamed;
  while (struct dirent* entry = ::readdir(listing)) {
    if (isSegmentName(entry->d_name)) names.push_back(entry->d_name);
    if (isUnnamedSegment(entry->d_name)) unnamed.push_back(entry->d_name);
    if (std::strncmp(entry->d_name, kRunMark, sizeof kRunMark - 1) == 0) runMarks.push_back(entry->d_name);
  }
  ::closedir(listing);
  takeRunMarks(runMarks);
  removeUnnamed(unnamed);
  std::sort(names.begin(), names.end());  // names begin with their run's start time

  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& name : names) {
    std::unique_ptr<Segment> segment = takeSegment(name);
    if (!segment) continue;
    bytes_ += segment->size;
    segments_.push_back(std::move(segment));
  }
  return true;
}

// Opens and locks a segment an earlier run left and reads its header; null when
// another live process holds it (its own segments, or ones it is sending), or it is
// not ours to send.
std::unique_ptr<Spool::Segment> Spool::takeSegment(const std::string& name) {
  auto segment = std::make_unique<Segment>();
  segment->name = name;
  segment->path = dir_ + "/" + name;
  segment->fd = platform::open_file(segment->path, O_RDWR | O_NOFOLLOW);
  if (segment->fd < 0) return nullptr;
  struct stat info;
  if (!platform::lock_file(segment->fd, false) || ::fstat(segment->fd, &info) != 0) {
    platform::close_file(segment->fd);
    return nullptr;
  }
  if (info.st_uid != ::geteuid()) {
    // Another user could have written any events into it.
    Logger::error(kLabel, "%s does not belong to this process's user; refused, left as it is",
                  segment->path.c_str());
    platform::close_file(segment->fd);
    return nullptr;
  }
  segment->size = static_cast<uint64_t>(info.st_size);
  if (!readHeader(*segment)) {
    Logger::error(kLabel, "%s is not a spool file; left as it is", segment->path.c_str());
    platform::close_file(segment->fd);
    return nullptr;
  }
  segment->damageSeen = segment->consumed;
  segment->placed = !segment->identified || segment->consumed == segment->headerSize;
  segment->session = sessionOf(name, segment->headerSize);
  segment->runStart = segment->headerSize;
  segment->earlier = true;
  segment->sealed = true;
  return segment;
}

// Reads the format and the consumed offset of a segment of an earlier run; false when
// it is no spool segment at all.
bool Spool::readHeader(Segment& segment) {
  unsigned char header[recordlog::kFileHeaderSize] = {};
  const long got = platform::read_file_some(segment.fd, header, sizeof header, 0);
  const size_t length = got > 0 ? static_cast<size_t>(got) : 0;
  recordlog::OwnerFields fields{};
  const recordlog::Header kind = recordlog::readFileHeader(header, length, kKind, fields);
  uint64_t consumed = 0;
  bool valid = kind == recordlog::Header::kValid;
  if (kind != recordlog::Header::kOtherFormat) {
    std::memcpy(&consumed, fields.data(), sizeof consumed);
  } else if (length >= kEarlierHeader && (std::memcmp(header, kEarlierMagic, sizeof kEarlierMagic) == 0 ||
                                          std::memcmp(header, kEarlierMagicWithoutIdentity, 8) == 0)) {
    segment.earlierFormat = true;
    segment.headerSize = kEarlierHeader;
    segment.framing = earlierSpoolFraming();
    segment.identified = std::memcmp(header, kEarlierMagic, sizeof kEarlierMagic) == 0;
    uint32_t crc = 0;
    std::memcpy(&consumed, header + 8, sizeof consumed);
    std::memcpy(&crc, header + 16, sizeof crc);
    valid = crc == earlierOffsetChecksum(consumed);
  } else {
    return false;
  }
  if (!valid || consumed < segment.headerSize || consumed > segment.size) {
    // Skipping could lose events. Records with an identity are sent again from the
    // start harmlessly: the server skips what it holds of their sessions.
    Logger::error(kLabel,
                  segment.identified ? "%s: damaged header; its records are offered again from the start, "
                                       "and the server skips the ones it holds"
                                     : "%s: damaged header; its events are sent from the start",
                  segment.path.c_str());
    consumed = segment.headerSize;
  }
  segment.consumed = consumed;
  return true;
}

// A segment is made under a hidden name and named once its header is written; one
// whose run died before that holds no record.
void Spool::removeUnnamed(const std::vector<std::string>& names) {
  for (const std::string& name : names) recordlog::removeIfAbandoned(dir_ + "/" + name);
}

// A run marks the directory while it uses it and removes its mark once it has
// logged its counts; a mark that no live process holds is the mark of a run that
// ended without them (killed, or crashed).
void Spool::takeRunMarks(const std::vector<std::string>& marks) {
  for (const std::string& name : marks) {
    const std::string path = dir_ + "/" + name;
    const int fd = platform::open_file(path, O_RDWR | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat info;
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && platform::lock_file(fd, false)) {
      ++unfinishedRuns_;
      platform::delete_file(path);
    }
    platform::close_file(fd);
  }
  runMarkPath_ = dir_ + "/" + kRunMark + prefix_;
  runMarkFd_ = platform::open_file(runMarkPath_, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (runMarkFd_ >= 0 && !platform::lock_file(runMarkFd_, false)) {
    platform::close_file(runMarkFd_);
    runMarkFd_ = -1;
  }
}

void Spool::finishRun() {
  if (runMarkFd_ < 0) return;
  platform::delete_file(runMarkPath_);
  platform::close_file(runMarkFd_);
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
  segment->session = sessionOf(name, recordlog::kFileHeaderSize);
  // Made under a hidden name and locked before it gets its own, so that no other
  // process starting now can take it.
  const std::string hidden = dir_ + "/." + name + ".new";
  segment->fd = platform::open_file(hidden, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (segment->fd < 0) {
    error_ = "cannot create " + hidden + ": " + std::strerror(errno);
    return false;
  }
  const auto header = recordlog::fileHeader(kKind, consumedFields(recordlog::kFileHeaderSize));
  if (!platform::lock_file(segment->fd, false) ||
      !platform::write_file_at(segment->fd, header.data(), header.size(), 0) ||
      !platform::rename_file(hidden, segment->path)) {
    error_ = "cannot start " + segment->path + ": " + std::strerror(errno);
    platform::close_file(segment->fd);
    platform::delete_file(hidden);
    return false;
  }
  segment->size = recordlog::kFileHeaderSize;
  segment->damageSeen = recordlog::kFileHeaderSize;
  bytes_ += recordlog::kFileHeaderSize;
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
    if (bytes_ + bytes.size() + recordlog::kFileHeaderSize > limit_) {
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
  const bool written = platform::write_file_at(target->fd, bytes.data(), bytes.size(), offset);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!written) {
    error_ = "cannot write " + target->path + ": " + std::strerror(errno);
    bytes_ -= bytes.size();
    if (!platform::truncate_file(target->fd, offset)) target->sealed = true;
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
  platform::delete_file(front.path);
  platform::close_file(front.fd);
  bytes_ -= front.size;
  segments_.pop_front();
}

bool Spool::read(Chunk& chunk, size_t maxBytes) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!segments_.empty() && !segments_.front()->placed) {
      Segment& segment = *segments_.front();
      const uint64_t target = segment.consumed;
      segment.consumed = segment.headerSize;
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
    if (!platform::read_file_at(segment->fd, &chunk.bytes[0], length, from)) {
      Logger::error(kLabel, "cannot read %s: %s; its events stay in the spool", segment->path.c_str(),
                    std::strerror(errno));
      return false;
    }
    chunk.fromEarlierRun = segment->earlier;
    const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.bytes.data());
    // Whether bytes can still follow these: a record cut at their end is then not torn.
    const bool final = toEnd && (segment->sealed || segment->earlier);
    // A record whose payload does not decode cannot keep its place in its session:
    // it is damage, and the records after it go as a session of their own.
    const recordlog::Accept decodes = [](const unsigned char* payload, size_t size) {
      return SpooledEvent::wellFormed(payload, size);
    };
    size_t at = 0;
    uint64_t skippedTo = from;  // damage found up to here
    while (at < length) {
      const recordlog::Step step = recordlog::nextStep(segment->framing, bytes + at, length - at, final, decodes);
      if (step.kind == recordlog::Step::kRecord) {
        chunk.payloads.emplace_back(at + kSpoolRecordHeader, step.size - kSpoolRecordHeader);
        at += step.size;
        lastReadEnds_.push_back(from + at);
        continue;
      }
      if (step.kind == recordlog::Step::kMore) break;  // the rest comes with the next read
      // Damage ends the chunk: the records after it go as a session of their own.
      if (!chunk.payloads.empty()) break;
      const size_t next = at + step.size;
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
  // Only the owner fields and the checksum change, in one write within the header; a
  // torn write fails the checksum, and the segment is then sent again from its start.
  if (segment.earlierFormat) {
    unsigned char fields[12];
    const uint32_t crc = earlierOffsetChecksum(segment.consumed);
    std::memcpy(fields, &segment.consumed, 8);
    std::memcpy(fields + 8, &crc, 4);
    platform::write_file_at(segment.fd, fields, sizeof fields, 8);
    return;
  }
  const auto header = recordlog::fileHeader(kKind, consumedFields(segment.consumed));
  platform::write_file_at(segment.fd, header.data() + recordlog::kOwnerFieldsOffset,
                          header.size() - recordlog::kOwnerFieldsOffset, recordlog::kOwnerFieldsOffset);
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
    platform::close_file(front.fd);
    if (&front == tail_) tail_ = nullptr;
    if (&front == front_) front_ = nullptr;
    segments_.pop_front();
  }
  tail_ = nullptr;
  front_ = nullptr;
  bytes_ = 0;
}

}  // namespace trelmon::domains::mb::userexit
