// Lines on stderr that a flood cannot multiply: per kind of line at most one a second.
// The first line of a quiet kind is printed at once; lines that come within the second
// after it are counted, and the next line (or flush) says how many there were and
// shows the last of them.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace trelmon::tt {

class ThrottledLog {
 public:
  using Clock = std::chrono::steady_clock;
  // kind groups the lines that share one allowance ("malformed frame", "refused").
  void write(const std::string& kind, const std::string& text, Clock::time_point now = Clock::now());
  // Prints the counts held back for more than a second; called once a second, and at stop
  // with force so that nothing counted goes unsaid.
  void flush(Clock::time_point now = Clock::now(), bool force = false);

 private:
  struct Kind {
    Clock::time_point lastPrinted{};
    uint64_t heldBack = 0;
    std::string lastText;
  };
  void printHeldBack(const std::string& kind, Kind& k, Clock::time_point now);

  std::mutex mutex_;  // guards kinds_ and the order of the lines
  std::map<std::string, Kind> kinds_;
};

// One line "ttserver: TEXT" on stderr.
void logLine(const std::string& text);

}  // namespace trelmon::tt
