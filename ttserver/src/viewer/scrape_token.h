// The token a metrics scraper shows for /metrics when the viewer asks for a login: a
// constant-time comparison per scrape instead of a password hash, whose cost is meant
// for people logging in now and then.
#pragma once
#include <string>

namespace trelmon::tt {

class ScrapeToken {
 public:
  // Longest token taken from the file's first line.
  static constexpr size_t kMaxBytes = 4096;
  // Shortest: a guessable token would open the metrics to anyone.
  static constexpr size_t kMinBytes = 16;

  // Reads the token on path's first line. False, with the reason in error, when the
  // file cannot be read, can be read or written by others than its owner, or its first
  // line is not a token of kMinBytes to kMaxBytes printable characters without spaces.
  bool load(const std::string& path, std::string& error);
  bool loaded() const { return !digest_.empty(); }
  // Whether an Authorization header value carries the token: "Bearer TOKEN", or
  // "Basic ..." with the token as the password (any user name).
  bool admits(const std::string& authorization) const;

 private:
  bool matches(const std::string& sent) const;

  std::string digest_;  // of the token: compared in constant time
};

}  // namespace trelmon::tt
