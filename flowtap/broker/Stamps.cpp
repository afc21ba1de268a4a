// Date and time stamps, written directly: the formatting functions of the C library
// cost more than the rest of reading a stamp. The output is the one of the formats
// named in Stamps.h, character for character.
#include "broker/Stamps.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace trelmon::domains::mb::userexit {

namespace {

// Collects a stamp and cuts it at 8 characters.
class StampWriter {
 public:
  explicit StampWriter(char* out) : out_(out) {}
  ~StampWriter() { out_[length_] = '\0'; }
  StampWriter(const StampWriter&) = delete;
  StampWriter& operator=(const StampWriter&) = delete;

  // magnitude with a '-' before it when negative, zero-padded to width characters
  // in all (sign included), as "%0<width>d" writes it.
  void padded(unsigned long long magnitude, bool negative, int width) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    const int count = static_cast<int>(end - digits);
    if (negative) put('-');
    for (int zeros = width - count - (negative ? 1 : 0); zeros > 0; --zeros) put('0');
    for (int i = 0; i < count; ++i) put(digits[i]);
  }
  void padded(long long value, int width) {
    const bool negative = value < 0;
    const unsigned long long magnitude =
        negative ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    padded(magnitude, negative, width);
  }
  void text(const char* text) {
    for (; *text != '\0'; ++text) put(*text);
  }

 private:
  void put(char c) {
    if (length_ < kStampBytes - 1) out_[length_++] = c;
  }
  char* out_;
  size_t length_ = 0;
};

}  // namespace

void formatDateStamp(const BrokerDate& date, char* out) {
  StampWriter stamp(out);
  stamp.padded(date.year, 4);
  stamp.padded(date.month, 2);
  stamp.padded(date.day, 2);
}

void formatTimeStamp(const BrokerGmtTime& time, char* out) {
  StampWriter stamp(out);
  stamp.padded(time.hour, 2);
  stamp.padded(time.minute, 2);
  const double hundredths = static_cast<double>(time.seconds) * 100.0;
  if (std::isfinite(hundredths) && std::fabs(hundredths) < 1e15) {
    // "%.0f" rounds the exact value to the nearest integer, ties to even, as
    // nearbyint does in the default rounding mode; a negative zero keeps its sign.
    const double rounded = std::nearbyint(hundredths);
    stamp.padded(static_cast<unsigned long long>(std::fabs(rounded)), std::signbit(rounded), 4);
  } else {
    char text[64] = "";  // infinities, not-a-number and huge values: rare, left to the library
    std::snprintf(text, sizeof text, "%04.0f", hundredths);
    stamp.text(text);
  }
}

}  // namespace trelmon::domains::mb::userexit
