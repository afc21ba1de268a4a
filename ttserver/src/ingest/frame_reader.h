// Whole frames out of the bytes one connection reads, however the reads cut them: the
// buffer of a connection of the event port, whether its bytes came over TCP or TLS.
// Until the connection is authenticated the buffer stays small and only a frame that
// can be a HELLO is accepted; after, a frame longer than the usual room is given room
// out of the server's FrameBudget, or refused while the budget has none.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ingest/frame_budget.h"

namespace trelmon::tt {

class FrameReader {
 public:
  enum class Outcome {
    kReadOn,     // every complete frame handed over; read on
    kStopped,    // onFrame returned false
    kMalformed,  // a frame's length is out of range (error says so)
    kNoRoom,     // a long frame found no room in the budget (error says so)
  };
  // budget: where the room for long frames comes from; none when null (no limit).
  explicit FrameReader(FrameBudget* budget = nullptr);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Where the next read puts its bytes, and how many it may put there.
  unsigned char* space() { return buffer_.data() + have_; }
  size_t room() const { return buffer_.size() - have_; }
  void filled(size_t n) { have_ += n; }

  // The connection is authenticated: frames up to the wire format's limit are taken,
  // and reads get their usual room. Called from onFrame for the HELLO it accepts.
  void authenticated();

  // Hands every complete frame body in the buffer to onFrame, which returns false to
  // stop. Keeps the rest for the next read (with room for all of a long frame).
  // frameBytes: the bytes of the frames handed over. Anything but kReadOn closes the
  // connection.
  Outcome take(const std::function<bool(const unsigned char* body, uint32_t length)>& onFrame, size_t& frameBytes,
               std::string& error);

  // Bytes this reader holds of the budget.
  size_t charged() const { return charged_; }

 private:
  // Sizes the buffer for want bytes, charging the budget for what passes the usual
  // room; false when the budget cannot give it.
  bool resize(size_t want);

  FrameBudget* const budget_;
  std::vector<unsigned char> buffer_;  // bytes read and not yet taken: have_ of them
  size_t have_ = 0;
  size_t usual_;         // the room reads get when no long frame is pending
  uint32_t maxBody_;     // the longest frame body taken now
  size_t charged_ = 0;   // bytes of buffer_ beyond usual_, taken from the budget
};

}  // namespace trelmon::tt
