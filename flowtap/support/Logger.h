// The plug-in's rolling log: five levels, entry/exit tracing and size-based roll-over.
#pragma once
#include <atomic>
#include <climits>
#include <cstdint>
#include <string>

namespace trelmon::domains::mb::userexit {

// The five levels. A level is a plain int (the configuration holds it as a number);
// the names are scoped so that they cannot meet a platform macro such as ERROR.
struct LogLevel {
  enum : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };
};

// Process-wide logger. Every call is static and safe at any time: before init()
// and after shutdown() it does nothing. The file opens at the first line written.
class Logger {
 public:
  // Creates a new logger and makes it the instance; an earlier one is deleted.
  // limit 0 never rolls over; maxfiles is the number of numbered files kept.
  static void init(const std::string& fileName, int level, bool trace, uint32_t limit,
                   uint32_t maxfiles);
  // Deletes the instance (closing its file) and leaves none.
  static void shutdown();

  // printf-style; a null label is taken as empty. error() is written at any level.
  static void debug(const char* label, const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  static void info(const char* label, const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  static void warn(const char* label, const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  static void error(const char* label, const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  // An INFO line written at any level: the few lines a user needs whatever the
  // level, such as the run's counts at a stop.
  static void report(const char* label, const char* format, ...)
      __attribute__((format(printf, 2, 3)));

  // Trace lines "--> Enter" / "<-- Exit" at TRACE, written when trace is on
  // whatever the level.
  static void traceEnter(const char* label);
  static void traceExit(const char* label);

  // Whether a line at level would pass the threshold (ERROR always does), or whether
  // trace lines are written. Lock-free, for callers that would otherwise compose a
  // message only to have it suppressed.
  static bool enabled(int level) {
    return level == LogLevel::Error || fastLevel_.load(std::memory_order_relaxed) <= level;
  }
  static bool tracing() { return fastTrace_.load(std::memory_order_relaxed); }

  class Impl;  // the instance: file name, level, trace, stream, limit, maxfiles

 private:
  Logger() = delete;

  // Mirrors of the instance's level and trace switch, published under the logger's
  // mutex and read without it. With no logger the threshold passes nothing.
  static std::atomic<int> fastLevel_;
  static std::atomic<bool> fastTrace_;
  friend void publishLoggerSwitches(int level, bool trace);
};

// Writes the enter trace line when made and the exit trace line when destroyed.
//
// A message passes about 150 scopes, so a scope must cost next to nothing while
// tracing is off: its construction is one relaxed load of the trace switch (a plain
// load of a line every scope keeps in cache), and its destruction tests the flag it
// kept, with no second load and no call. Both are forced inline: left to the
// compiler, the destructor became a call in every function with a scope. A scope
// writes its exit line only when it wrote its enter line, so the lines stay paired
// when the switch changes meanwhile.
class TraceScope {
 public:
  // A null label gives "UNKNOWN::UNKNOWN".
  __attribute__((always_inline)) explicit TraceScope(const char* label)
      : classLabel_(label), methodName_(nullptr), split_(false), entered_(Logger::tracing()) {
    if (entered_) enter();
  }
  // "classLabel::methodName"; a missing part reads as in "class X::UKNOWN" or
  // "UNKOWN::method" (these spellings are what the log has always shown).
  __attribute__((always_inline)) TraceScope(const char* classLabel, const char* methodName)
      : classLabel_(classLabel), methodName_(methodName), split_(true),
        entered_(Logger::tracing()) {
    if (entered_) enter();
  }
  __attribute__((always_inline)) ~TraceScope() {
    if (entered_) leave();
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

  // The label its lines carry.
  std::string label() const;

 private:
  void enter();
  void leave();

  // The label is composed only when a trace line is written (at entry and again
  // at exit). The parts must outlive the scope (they are literals in practice).
  const char* classLabel_;
  const char* methodName_;
  bool split_;    // made from a class label and a method name
  bool entered_;  // tracing was on when made: the enter line was written
};

}  // namespace trelmon::domains::mb::userexit
