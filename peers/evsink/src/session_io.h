// Socket steps that the live session and the spool sender share.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace trelmon::evsink {

// Reads what fd has (non-blocking) and hands the seq of every whole ACK to onAck.
// False when the connection broke or the server sent anything but ACKs.
bool receiveAcks(int fd, std::string& in, const std::function<void(uint64_t)>& onAck);
// Sends from out at *offset what fd takes now (non-blocking); false when it broke.
bool sendSome(int fd, const std::string& out, size_t& offset);
// Waits up to ms or until wakeFd is signalled, and clears the signal.
void pauseOrWake(int wakeFd, int ms);

}  // namespace trelmon::evsink
