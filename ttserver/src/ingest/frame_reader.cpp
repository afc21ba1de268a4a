// Cutting a connection's bytes into frames.
#include "ingest/frame_reader.h"

#include <algorithm>
#include <cstring>

#include "ttwire.h"

namespace trelmon::tt {
namespace {
// What one read asks for; a frame longer than this grows the buffer to that frame's
// size (at most kMaxFrameBody and its length field), and it shrinks back afterwards.
constexpr size_t kReadChunk = 64 * 1024;
}  // namespace

FrameReader::FrameReader() : buffer_(kReadChunk) {}

bool FrameReader::take(const std::function<bool(const unsigned char*, uint32_t)>& onFrame, size_t& frameBytes,
                       std::string& error) {
  size_t at = 0;
  frameBytes = 0;
  while (have_ - at >= 4) {
    uint32_t len = frameBodyLength(buffer_.data() + at);
    if (len < 2 || len > kMaxFrameBody) {
      error = "frame length " + std::to_string(len) + " out of range";
      return false;
    }
    if (have_ - at - 4 < len) break;
    if (!onFrame(buffer_.data() + at + 4, len)) return false;
    at += 4 + static_cast<size_t>(len);
    frameBytes = at;
  }
  if (at > 0) {
    std::memmove(buffer_.data(), buffer_.data() + at, have_ - at);
    have_ -= at;
  }
  // Room for the rest of a long frame, or back to the usual size after one.
  size_t want = kReadChunk;
  if (have_ >= 4) want = std::max(want, 4 + static_cast<size_t>(frameBodyLength(buffer_.data())));
  if (buffer_.size() != want && have_ <= want) {
    buffer_.resize(want);
    if (want == kReadChunk) buffer_.shrink_to_fit();
  }
  return true;
}

}  // namespace trelmon::tt
