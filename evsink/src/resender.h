// Sends events that a caller kept under an identity of its own (a session and a seq
// per event) on a connection of their own, so that the server skips what it holds.
#pragma once
#include <cstdint>

#include "link.h"
#include "tracking/tracking_api.h"
#include "ttwire.h"

namespace trelmon::evsink {

// Result code of resendUnder when the server holds less of the session than the
// events given follow on: *stored then tells from where the caller must send again.
constexpr int32_t kResendGap = WOKA_RESEND_GAP;

// Connects, says HELLO with session, and sends the records numbered firstSeq,
// firstSeq + 1, ... that the server does not hold yet; waits until the server
// confirmed them. *stored: the highest seq of the session the server holds. kOk
// when every record is stored; kResendGap when the server holds less than
// firstSeq - 1; kConnectFailed when no connection could be made or it broke first;
// kEventTooLarge when a record does not fit a frame.
int32_t resendUnder(const LinkSettings& settings, const tt::SessionId& session, uint64_t firstSeq,
                    const EventRecord* records, uint32_t count, uint64_t* stored);

}  // namespace trelmon::evsink
