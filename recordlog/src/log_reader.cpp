// Streaming a record log file through the resynchronising step reader.
#include "recordlog/log_reader.h"

#include "platform/file_handles.h"

namespace trelmon::recordlog {

namespace {
constexpr size_t kReadBytes = 256 * 1024;
}

LogReader::LogReader(int fd, const Framing& framing, uint64_t offset, Accept accept)
    : fd_(fd), framing_(framing), accept_(std::move(accept)), bufferStart_(offset), offset_(offset) {}

// Reads more bytes behind what is unread; false when the file has none.
bool LogReader::fill() {
  if (end_) return false;
  if (at_ > 0) {
    buffer_.erase(0, at_);
    bufferStart_ += at_;
    at_ = 0;
  }
  const size_t had = buffer_.size();
  buffer_.resize(had + kReadBytes);
  const long n = platform::read_file_some(fd_, &buffer_[had], kReadBytes, bufferStart_ + had);
  buffer_.resize(had + static_cast<size_t>(n > 0 ? n : 0));
  if (n <= 0) end_ = true;  // an unreadable file ends where it fails
  return n > 0;
}

bool LogReader::next(const unsigned char** payload, size_t* length) {
  for (;;) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data()) + at_;
    const Step step = nextStep(framing_, bytes, buffer_.size() - at_, end_, accept_);
    if (step.kind == Step::kMore) {
      if (!fill() && at_ == buffer_.size()) return false;
      continue;
    }
    if (step.kind == Step::kDamage) {
      if (!inDamage_) ++damaged_;
      inDamage_ = true;
      at_ += step.size;
      continue;
    }
    inDamage_ = false;
    *payload = bytes + kRecordHeaderSize;
    *length = step.size - kRecordHeaderSize;
    at_ += step.size;
    offset_ = bufferStart_ + at_;
    return true;
  }
}

}  // namespace trelmon::recordlog
