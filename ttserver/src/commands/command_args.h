// What ttserver's commands read from their arguments: options and their values, times,
// durations, the store.
#pragma once
#include <cstdint>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>

#include "query/stitching.h"  // parseStitchWindow, for --stitch-window
#include "query/time_text.h"  // parseTime, for the commands' TIME arguments

namespace trelmon::tt {

// A command line a command refuses: the message names the option and the bad value.
struct BadArguments : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Walks a command's arguments option by option. Every option is single-valued, and a
// second use is refused, unless it was named repeatable. Each failure throws
// BadArguments with the reason.
class ArgReader {
 public:
  ArgReader(int argc, char** argv, std::set<std::string> repeatable = {})
      : argc_(argc), argv_(argv), repeatable_(std::move(repeatable)) {}

  bool done() const { return next_ >= argc_; }
  // The next option; a second use of a single-valued one is refused.
  std::string option();
  // The value of the option option() gave; refused when the arguments end first.
  std::string value();
  // For parsers that walk argv themselves: the index of the option option() gave,
  // and where to go on from.
  int index() const { return next_ - 1; }
  void resumeAt(int next) { next_ = next; }
  char** argv() const { return argv_; }
  int argc() const { return argc_; }

 private:
  int argc_;
  char** argv_;
  int next_ = 0;
  std::string current_;
  std::set<std::string> repeatable_, seen_;
};

// The value of a TIME option; refused with the option's name and the value.
uint32_t timeArgument(const std::string& option, const std::string& value);
// A whole number of at most 18 digits; refused with the option's name and the value.
uint64_t countArgument(const std::string& option, const std::string& value);

// A retention such as "30d" or "12h" in seconds. False for anything else (no unit,
// zero, or more than 100 years).
bool parseRetention(const std::string& text, uint32_t& seconds);

// Says why command refused its arguments, and its usage; returns the exit code (2).
int refuseArguments(const char* command, const std::string& why, const char* usage);

// The default store, $TRELMON_ROOT/ttserver/events.db (nothing is created).
std::string defaultStorePath();

}  // namespace trelmon::tt
