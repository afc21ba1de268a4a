// Splits the input into frames as ttserver does and decodes each. Properties: an event
// that decodes encodes back to the same frame body; decoding every frame into one
// reused event (as ttserver does) says the same as decoding it afresh, and gives the
// lists in the form encodeList writes them.
#include <cstdlib>
#include <cstring>

#include "ttwire.h"

using namespace trelmon::tt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Event reused;
  std::string lists;
  while (size >= 4) {
    uint32_t len = frameBodyLength(data);
    if (len < 2 || len > kMaxFrameBody || size - 4 < len) break;
    Frame frame;
    std::string error;
    const bool decoded = decodeFrame(data + 4, len, frame, error);
    uint64_t seq = 0;
    const bool event = decoded && frame.kind == kFrameEvent;
    if (decodeEventFrame(data + 4, len, seq, reused, error, &lists) != event) std::abort();
    if (event) {
      const Event& e = frame.event;
      if (!(reused == e) || seq != frame.seq) std::abort();
      std::string encoded;
      for (const ValueList* l : {&e.transactionData, &e.horizontalStitchIds, &e.verticalStitchIds,
                                 &e.horizontalContext, &e.verticalContext})
        encodeList(*l, encoded);
      if (encoded != lists) std::abort();
      // Link ids travel as NUL-terminated texts; names too.
      bool textual = e.horizontalLinkId.find('\0') == std::string::npos &&
                     e.verticalLinkId.find('\0') == std::string::npos;
      for (const ValueList* l : {&e.transactionData, &e.horizontalStitchIds, &e.verticalStitchIds,
                                 &e.horizontalContext, &e.verticalContext})
        for (const Value& v : *l) textual = textual && v.name.find('\0') == std::string::npos;
      if (textual) {
        RecordHolder holder(e);
        std::string again;
        if (!encodeEvent(holder.record(), frame.seq, again)) std::abort();
        if (again.size() != len + 4 || std::memcmp(again.data() + 4, data + 4, len) != 0) std::abort();
      }
    }
    data += 4 + len;
    size -= 4 + len;
  }
  return 0;
}
