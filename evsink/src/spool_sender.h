// Sends the spool files that earlier runs left, each on a connection of its own with
// its session's HELLO, so that the server skips what it already holds.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link.h"

namespace trelmon::evsink {

class Channel;
class SpoolReader;

class SpoolSender {
 public:
  // closing() says that the link closes: the sender stops waiting for an absent
  // server. overdue() says that the time the link has to close is over: the sender
  // leaves what it has not sent.
  SpoolSender(const LinkSettings& settings, int wakeFd, std::function<bool()> closing,
              std::function<bool()> overdue);

  // Sends each of files (oldest first) that no other library holds, and removes it
  // once the server confirmed all its events. Files that cannot be sent now stay for
  // a later run.
  void sendAll(const std::vector<std::string>& files);
  // Events lost to damaged spool records found so far.
  uint64_t damaged() const { return damaged_; }

 private:
  enum class Result { kSent, kStopped, kBroken, kGaveUp, kNextContinuation };
  struct Progress;
  Result sendFile(const std::string& path, SpoolReader& reader);
  Result exchange(Channel& channel, SpoolReader& reader, Progress& progress);
  void readAhead(SpoolReader& reader, Progress& progress);
  void discardUnreadable(const std::string& path, SpoolReader& reader);
  void finish(const std::string& path, SpoolReader& reader);

  const LinkSettings& settings_;
  const int wakeFd_;
  const std::function<bool()> closing_;
  const std::function<bool()> overdue_;
  uint64_t damaged_ = 0;
};

}  // namespace trelmon::evsink
