// Cutting a connection's bytes into frames.
#include "ingest/frame_reader.h"

#include <algorithm>
#include <cstring>

#include "ttwire.h"

namespace trelmon::tt {
namespace {
// What one read asks for once the connection is authenticated; a frame longer than
// this grows the buffer to that frame's size (at most kMaxFrameBody and its length
// field), and it shrinks back afterwards.
constexpr size_t kReadChunk = 64 * 1024;
// The longest HELLO body (version, kind, session, token), and the room before
// authentication: enough for one HELLO and the start of what follows it.
constexpr uint32_t kMaxHelloBody = 2 + 16 + 2 + kMaxTokenBytes;
constexpr size_t kHelloChunk = 2048;
}  // namespace

FrameReader::FrameReader(FrameBudget* budget)
    : budget_(budget), buffer_(kHelloChunk), usual_(kHelloChunk), maxBody_(kMaxHelloBody) {}

FrameReader::~FrameReader() {
  if (budget_ != nullptr) budget_->give(charged_);
}

void FrameReader::authenticated() {
  maxBody_ = kMaxFrameBody;
  usual_ = kReadChunk;
}

FrameReader::Outcome FrameReader::take(const std::function<bool(const unsigned char*, uint32_t)>& onFrame,
                                       size_t& frameBytes, std::string& error) {
  size_t at = 0;
  frameBytes = 0;
  while (have_ - at >= 4) {
    uint32_t len = frameBodyLength(buffer_.data() + at);
    if (len < 2 || len > maxBody_) {
      error = "frame length " + std::to_string(len) + " out of range" +
              (maxBody_ < kMaxFrameBody ? " for a HELLO" : "");
      return Outcome::kMalformed;
    }
    if (have_ - at - 4 < len) break;
    if (!onFrame(buffer_.data() + at + 4, len)) return Outcome::kStopped;
    at += 4 + static_cast<size_t>(len);
    frameBytes = at;
  }
  if (at > 0) {
    std::memmove(buffer_.data(), buffer_.data() + at, have_ - at);
    have_ -= at;
  }
  // Room for the rest of a long frame, or back to the usual size after one.
  size_t want = usual_;
  if (have_ >= 4) want = std::max(want, 4 + static_cast<size_t>(frameBodyLength(buffer_.data())));
  if (buffer_.size() != want && have_ <= want && !resize(want)) {
    error = "no room for a frame of " + std::to_string(want) + " bytes: the " + std::to_string(budget_->limit()) +
            " bytes for long frames are in use";
    return Outcome::kNoRoom;
  }
  return Outcome::kReadOn;
}

bool FrameReader::resize(size_t want) {
  const size_t charge = want > usual_ ? want - usual_ : 0;
  if (budget_ != nullptr && charge > charged_ && !budget_->take(charge - charged_)) return false;
  if (budget_ != nullptr && charge < charged_) budget_->give(charged_ - charge);
  charged_ = charge;
  buffer_.resize(want);
  if (want == usual_) buffer_.shrink_to_fit();
  return true;
}

}  // namespace trelmon::tt
