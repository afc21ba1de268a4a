// Whole frames out of the bytes one connection reads, however the reads cut them: the
// buffer of a connection of the event port, whether its bytes came over TCP or TLS.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trelmon::tt {

class FrameReader {
 public:
  FrameReader();
  // Where the next read puts its bytes, and how many it may put there.
  unsigned char* space() { return buffer_.data() + have_; }
  size_t room() const { return buffer_.size() - have_; }
  void filled(size_t n) { have_ += n; }

  // Hands every complete frame body in the buffer to onFrame, which returns false to
  // stop. Keeps the rest for the next read (with room for all of a long frame).
  // frameBytes: the bytes of the frames handed over. False when a frame's length is
  // out of range (error says so) or onFrame stopped: the connection is to close.
  bool take(const std::function<bool(const unsigned char* body, uint32_t length)>& onFrame, size_t& frameBytes,
            std::string& error);

 private:
  std::vector<unsigned char> buffer_;  // bytes read and not yet taken: have_ of them
  size_t have_ = 0;
};

}  // namespace trelmon::tt
