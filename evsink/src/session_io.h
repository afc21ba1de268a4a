// Socket steps that the live session and the spool sender share.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace trelmon::evsink {

class Channel;

// Reads all that the channel has now and hands the seq of every whole ACK to onAck.
// False when the connection broke or the server sent anything but ACKs.
bool receiveAcks(Channel& channel, std::string& in, const std::function<void(uint64_t)>& onAck);
// Sends from out at *offset what the channel takes now; false when it broke.
bool sendSome(Channel& channel, const std::string& out, size_t& offset);
// Waits up to ms or until wakeFd is signalled, and clears the signal.
void pauseOrWake(int wakeFd, int ms);

}  // namespace trelmon::evsink
