// The spool file format: writing a session's unacknowledged frames as a record log
// file, reading them back with every damaged or torn record skipped.
#include "spool_file.h"

#include <fcntl.h>
#include <time.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_handles.h"
#include "platform/files.h"

namespace trelmon::evsink {
namespace {

constexpr size_t kWriteChunk = 1024 * 1024;
const char kKind[] = "evsink";

// Files written before the record log: their header, and their records' marker
// ("ESPR") and checksum (CRC-32).
constexpr char kEarlierMagic[8] = {'E', 'V', 'S', 'P', 'O', 'O', 'L', '1'};
constexpr size_t kEarlierHeaderSize = 8 + 16 + 8 + 8 + 4;
constexpr uint32_t kEarlierRecordMarker = 0x52505345;

uint32_t crc32(uint32_t crc, const void* bytes, size_t length) {
  // zlib's crc32 takes a 32-bit length; records and headers are far below that.
  return static_cast<uint32_t>(::crc32(crc, static_cast<const Bytef*>(bytes), static_cast<uInt>(length)));
}

void putU64(unsigned char* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}
uint64_t getU64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t getU32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::string hex(const uint8_t* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// Names sort in the order the files were written, so older sessions are sent first.
std::string fileName(const tt::SessionId& session) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%016llx",
                static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(now.tv_nsec));
  return std::string(stamp) + "-" + hex(session.data(), session.size()) + kSpoolSuffix;
}

// The header's owner fields: session id, first seq, record count.
recordlog::OwnerFields headerFields(const tt::SessionId& session, uint64_t firstSeq, uint64_t count) {
  recordlog::OwnerFields fields{};
  std::memcpy(fields.data(), session.data(), session.size());
  putU64(fields.data() + 16, firstSeq);
  putU64(fields.data() + 24, count);
  return fields;
}

// A payload is a whole EVENT frame of the wire version, filling it exactly.
bool isEventFrame(const unsigned char* frame, size_t length) {
  return length >= tt::kFrameHeader + 8 && length <= kMaxRecordPayload &&
         tt::frameBodyLength(frame) == length - 4 && frame[4] == tt::kWireVersion && frame[5] == tt::kFrameEvent;
}

}  // namespace

bool writeSpoolFile(const std::string& dir, const tt::SessionId& session, uint64_t firstSeq,
                    const std::deque<std::string>& frames, std::string& error) {
  const std::string name = fileName(session);
  const std::string part = dir + "/." + name + ".part";
  const std::string path = dir + "/" + name;
  const int fd = platform::open_file(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "cannot create " + part + ": " + std::strerror(errno);
    return false;
  }
  const recordlog::Framing framing = recordlog::framing(kMaxRecordPayload);
  bool ok = platform::lock_file(fd, true);
  const char* step = "lock";
  if (ok) {
    ok = platform::rename_file(part, path);
    step = "name";
  }
  const auto header = recordlog::fileHeader(kKind, headerFields(session, firstSeq, frames.size()));
  std::string out(reinterpret_cast<const char*>(header.data()), header.size());
  for (size_t i = 0; ok && i < frames.size(); ++i) {
    ok = recordlog::appendRecord(framing, frames[i].data(), frames[i].size(), out);
    step = "frame";
    if (ok && (out.size() >= kWriteChunk || i + 1 == frames.size())) {
      ok = platform::write_file_all(fd, out.data(), out.size());
      out.clear();
      step = "write";
    }
  }
  if (ok && frames.empty()) ok = platform::write_file_all(fd, out.data(), out.size());
  if (ok) {
    ok = platform::sync_file(fd);
    step = "sync";
  }
  // The file's name too, so that it outlives a power loss; where the directory cannot
  // be synced, the file is still whole.
  if (ok) platform::sync_directory(dir);
  if (!ok) {
    error = std::string("cannot ") + step + " " + path + ": " + std::strerror(errno);
    // Removed while still locked: no reader can have taken a part of it.
    platform::delete_file(path);
    platform::delete_file(part);
  }
  platform::close_file(fd);  // releases the lock: readers may take the file from here on
  return ok;
}

SpoolReader::SpoolReader(int fd) : fd_(fd) { readHeader(); }

SpoolReader::~SpoolReader() { platform::close_file(fd_); }

void SpoolReader::readHeader() {
  unsigned char header[recordlog::kFileHeaderSize] = {};
  const long got = platform::read_file_some(fd_, header, sizeof header, 0);
  const size_t length = got > 0 ? static_cast<size_t>(got) : 0;
  recordlog::OwnerFields fields{};
  const recordlog::Header kind = recordlog::readFileHeader(header, length, kKind, fields);
  recordlog::Framing framing = recordlog::framing(kMaxRecordPayload);
  uint64_t offset = 0;  // without a valid header, records are looked for from the start
  if (kind == recordlog::Header::kValid) {
    std::memcpy(session_.data(), fields.data(), session_.size());
    firstSeq_ = getU64(fields.data() + 16);
    count_ = getU64(fields.data() + 24);
    headerValid_ = true;
    offset = recordlog::kFileHeaderSize;
  } else if (kind == recordlog::Header::kOtherFormat && std::memcmp(header, kEarlierMagic, sizeof kEarlierMagic) == 0) {
    framing = recordlog::Framing{kEarlierRecordMarker, crc32, kMaxRecordPayload};
    const size_t crcAt = kEarlierHeaderSize - 4;
    if (length >= kEarlierHeaderSize && crc32(0, header, crcAt) == getU32(header + crcAt)) {
      std::memcpy(session_.data(), header + 8, session_.size());
      firstSeq_ = getU64(header + 24);
      count_ = getU64(header + 32);
      headerValid_ = true;
      offset = kEarlierHeaderSize;
    }
  }
  headerValid_ = headerValid_ && firstSeq_ > 0 && count_ <= UINT64_MAX - firstSeq_;
  if (!headerValid_) offset = 0;
  log_ = std::make_unique<recordlog::LogReader>(fd_, framing, offset, isEventFrame);
}

uint64_t SpoolReader::damaged() const {
  if (!headerValid_) return read_;
  return count_ > read_ ? count_ - read_ : 0;
}

bool SpoolReader::next(SpoolRecord& out) {
  const unsigned char* frame = nullptr;
  size_t length = 0;
  while (log_->next(&frame, &length)) {
    const uint64_t seq = getU64(frame + tt::kFrameHeader);
    const bool inRange = !headerValid_ || (seq >= firstSeq_ && seq - firstSeq_ < count_);
    if (!inRange || (read_ > 0 && seq <= lastSeq_)) continue;  // whole but out of place
    out.seq = seq;
    out.frame.assign(reinterpret_cast<const char*>(frame), length);
    lastSeq_ = seq;
    ++read_;
    return true;
  }
  return false;
}

}  // namespace trelmon::evsink
