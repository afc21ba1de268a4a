// The spool file format: writing a session's unacknowledged frames, reading them back
// with every damaged or torn record skipped.
#include "spool_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace trelmon::evsink {
namespace {

constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kWriteChunk = 1024 * 1024;

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t getU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint64_t getU64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint32_t checksum(const char* data, size_t length, uint32_t crc = 0) {
  // zlib's crc32 takes a 32-bit length; records and headers are far below that.
  return static_cast<uint32_t>(
      ::crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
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

std::string header(const tt::SessionId& session, uint64_t firstSeq, uint64_t count) {
  std::string out(kSpoolMagic, sizeof kSpoolMagic);
  out.append(reinterpret_cast<const char*>(session.data()), session.size());
  putU64(out, firstSeq);
  putU64(out, count);
  putU32(out, checksum(out.data(), out.size()));
  return out;
}

void appendRecord(std::string& out, const std::string& frame) {
  std::string length;
  putU32(length, static_cast<uint32_t>(frame.size()));
  putU32(out, kRecordMarker);
  out += length;
  putU32(out, checksum(frame.data(), frame.size(), checksum(length.data(), length.size())));
  out += frame;
}

}  // namespace

bool writeSpoolFile(const std::string& dir, const tt::SessionId& session, uint64_t firstSeq,
                    const std::deque<std::string>& frames, std::string& error) {
  const std::string name = fileName(session);
  const std::string part = dir + "/." + name + ".part";
  const std::string path = dir + "/" + name;
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "cannot create " + part + ": " + std::strerror(errno);
    return false;
  }
  bool ok = ::flock(fd, LOCK_EX) == 0;
  const char* step = "lock";
  if (ok) {
    ok = ::rename(part.c_str(), path.c_str()) == 0;
    step = "name";
  }
  std::string out = header(session, firstSeq, frames.size());
  for (size_t i = 0; ok && i < frames.size(); ++i) {
    appendRecord(out, frames[i]);
    if (out.size() >= kWriteChunk || i + 1 == frames.size()) {
      ok = writeAll(fd, out);
      out.clear();
      step = "write";
    }
  }
  if (ok && frames.empty()) ok = writeAll(fd, out);
  if (ok) {
    ok = ::fdatasync(fd) == 0;
    step = "sync";
  }
  // The file's name too, so that it outlives a power loss; where the file system
  // cannot sync a directory, the file is still whole.
  if (int dirFd = ok ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1; dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  if (!ok) {
    error = std::string("cannot ") + step + " " + path + ": " + std::strerror(errno);
    ::unlink(path.c_str());
    ::unlink(part.c_str());
  }
  ::close(fd);  // releases the lock: readers may take the file from here on
  return ok;
}

SpoolReader::SpoolReader(int fd) : fd_(fd) {
  if (fill(kSpoolHeaderSize) && std::memcmp(buffer_.data(), kSpoolMagic, sizeof kSpoolMagic) == 0) {
    const char* h = buffer_.data();
    const size_t crcAt = kSpoolHeaderSize - 4;
    if (checksum(h, crcAt) == getU32(h + crcAt)) {
      std::memcpy(session_.data(), h + 8, session_.size());
      firstSeq_ = getU64(h + 24);
      count_ = getU64(h + 32);
      headerValid_ = firstSeq_ > 0 && count_ <= UINT64_MAX - firstSeq_;
    }
  }
  offset_ = headerValid_ ? kSpoolHeaderSize : 0;
}

SpoolReader::~SpoolReader() { ::close(fd_); }

uint64_t SpoolReader::damaged() const {
  if (!headerValid_) return read_;
  return count_ > read_ ? count_ - read_ : 0;
}

// Makes need bytes from offset_ available; false when the file ends first.
bool SpoolReader::fill(size_t need) {
  while (buffer_.size() - offset_ < need && !eof_) {
    if (offset_ > 0) {
      buffer_.erase(0, offset_);
      offset_ = 0;
    }
    const size_t had = buffer_.size();
    buffer_.resize(had + kReadChunk);
    ssize_t n;
    do {
      n = ::read(fd_, &buffer_[had], kReadChunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) eof_ = true;  // an unreadable file ends where it fails
    buffer_.resize(had + static_cast<size_t>(n > 0 ? n : 0));
  }
  return buffer_.size() - offset_ >= need;
}

// The record at offset_ when it holds whole: its marker, a plausible length, its
// checksum and an EVENT frame that fills the payload exactly.
bool SpoolReader::recordHere(SpoolRecord& out, size_t& length) {
  const char* p = buffer_.data() + offset_;
  if (getU32(p) != kRecordMarker) return false;
  const uint32_t payload = getU32(p + 4);
  if (payload < tt::kFrameHeader + 8 || payload > kMaxRecordPayload) return false;
  if (!fill(kRecordHeaderSize + payload)) return false;
  p = buffer_.data() + offset_;  // fill may have moved the buffer
  const char* frame = p + kRecordHeaderSize;
  if (checksum(frame, payload, checksum(p + 4, 4)) != getU32(p + 8)) return false;
  if (tt::frameBodyLength(reinterpret_cast<const unsigned char*>(frame)) != payload - 4 ||
      static_cast<uint8_t>(frame[4]) != tt::kWireVersion || static_cast<uint8_t>(frame[5]) != tt::kFrameEvent) {
    return false;
  }
  out.seq = getU64(frame + 6);
  out.frame.assign(frame, payload);
  length = kRecordHeaderSize + payload;
  return true;
}

bool SpoolReader::next(SpoolRecord& out) {
  static constexpr char kMarkerBytes[4] = {'E', 'S', 'P', 'R'};
  const std::string_view marker(kMarkerBytes, 4);
  for (;;) {
    if (!fill(kRecordHeaderSize)) return false;
    size_t length = 0;
    if (recordHere(out, length)) {
      offset_ += length;
      const bool inRange = !headerValid_ || (out.seq >= firstSeq_ && out.seq - firstSeq_ < count_);
      if (inRange && (read_ == 0 || out.seq > lastSeq_)) {
        lastSeq_ = out.seq;
        ++read_;
        return true;
      }
      continue;  // whole but out of place: not this session's next event
    }
    // Damaged here: look for the next marker, keeping a partial one at the buffer's end.
    ++offset_;
    for (;;) {
      size_t found = std::string_view(buffer_).find(marker, offset_);
      if (found != std::string_view::npos) {
        offset_ = found;
        break;
      }
      const size_t keep = buffer_.size() >= marker.size() ? buffer_.size() - (marker.size() - 1) : 0;
      if (offset_ < keep) offset_ = keep;
      if (!fill(buffer_.size() - offset_ + 1)) {
        offset_ = buffer_.size();
        return false;
      }
    }
  }
}

}  // namespace trelmon::evsink
