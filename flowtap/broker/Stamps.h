// The 8-character date and time stamps of the queue stitch list.
#pragma once
#include <cstddef>

#include "broker/plugin.h"

namespace trelmon::domains::mb::userexit {

// Room for a stamp and its terminator; longer output is cut to 8 characters.
inline constexpr size_t kStampBytes = 9;

// "%04d%02d%02d" of year, month and day, cut to 8 characters, into out (kStampBytes).
void formatDateStamp(const BrokerDate& date, char* out);
// "%02d%02d%04.0f" of hour, minute and seconds x 100, cut to 8 characters, into out
// (kStampBytes).
void formatTimeStamp(const BrokerGmtTime& time, char* out);

}  // namespace trelmon::domains::mb::userexit
