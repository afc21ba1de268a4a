// The rolling log file of the plug-in and its entry/exit tracing.
#include "support/Logger.h"

#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "events/ScopedLock.h"
#include "events/ThreadLibrary.h"
#include "mtcompat/mtcompat.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "support/Exception.h"

namespace trelmon::domains::mb::userexit {

namespace {

constexpr size_t kMessageSize = 4096;  // formatted message: at most 4095 characters
constexpr size_t kLineSize = 256;      // usual composed line; longer lines are built on the heap
constexpr size_t kNameSize = 256;      // numbered file names: at most 255 characters

const char* levelName(int level) {
  switch (level) {
    case TRACE: return "TRACE";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARN: return "WARN";
    case ERROR: return "ERROR";
    default: return nullptr;
  }
}

}  // namespace

// The one logger. All fields, and the file, are guarded by mutex.
class Logger::Impl {
 public:
  Impl(const std::string& fileName, int level, bool trace, uint32_t limit, uint32_t maxfiles)
      : fileName_(fileName), level_(level), trace_(trace), limit_(limit), maxfiles_(maxfiles) {
    try {
      ThreadLibrary::pthread_mutex_init(&mutex_, nullptr);
    } catch (const SymbolNotFoundException&) {
      // Unbound: the static initialiser already made a usable default mutex.
    }
  }

  ~Impl() {
    if (stream_ != nullptr) std::fclose(stream_);
    try {
      ThreadLibrary::pthread_mutex_destroy(&mutex_);
    } catch (const SymbolNotFoundException&) {
    }
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  int level() {
    ScopedLock lock(&mutex_);
    return level_;
  }

  bool trace() {
    ScopedLock lock(&mutex_);
    return trace_;
  }

  void write(int level, const char* label, const char* message);

 private:
  bool numberedName(uint32_t number, std::string& name) const;
  void rollOver();

  mtc_mutex_t mutex_ = MTC_MUTEX_INITIALIZER;
  std::string fileName_;
  int level_;
  bool trace_;
  FILE* stream_ = nullptr;
  uint32_t limit_;
  uint32_t maxfiles_;
};

bool Logger::Impl::numberedName(uint32_t number, std::string& name) const {
  char buffer[kNameSize];
  int length = std::snprintf(buffer, sizeof buffer, "%s.%u", fileName_.c_str(), number);
  if (length < 0 || static_cast<size_t>(length) >= sizeof buffer) return false;
  name = platform::native_path(buffer);
  return true;
}

void Logger::Impl::rollOver() {
  std::fclose(stream_);
  stream_ = nullptr;
  const std::string current = platform::native_path(fileName_);
  std::string probe;
  // Numbered names that do not fit their 255 characters are never cut (a cut name
  // could hit some other file): such a log keeps no numbered files and starts afresh.
  if (maxfiles_ == 0 || !numberedName(maxfiles_ - 1, probe)) {
    platform::delete_file(current);
  } else {
    std::string older;
    std::string newer;
    for (uint32_t i = 0; i + 2 <= maxfiles_; ++i) {
      numberedName(maxfiles_ - 1 - i, older);
      numberedName(maxfiles_ - 2 - i, newer);
      platform::delete_file(older);
      platform::rename_file(newer, older);
    }
    numberedName(0, newer);
    platform::delete_file(newer);
    platform::rename_file(current, newer);
    platform::delete_file(current);
  }
  stream_ = std::fopen(current.c_str(), "a+");
}

void Logger::Impl::write(int level, const char* label, const char* message) {
  const char* name = levelName(level);
  if (name == nullptr) return;
  ScopedLock lock(&mutex_);
  if (stream_ == nullptr) {
    if (fileName_.empty()) return;
    stream_ = std::fopen(platform::native_path(fileName_).c_str(), "a+");
    if (stream_ == nullptr) return;  // dropped; the next line tries again
  }

  platform::LocalTime now = platform::local_time_now();
  unsigned long pid = platform::process_id();
  unsigned long tid = platform::thread_id();
  char buffer[kLineSize];
  std::string large;
  const char* line = buffer;
  int length = std::snprintf(buffer, sizeof buffer,
                             "%04d-%02d-%02d %02d:%02d:%02d.%03d 0x%08lX 0x%08lX %s %s: %s\n",
                             now.year, now.month, now.day, now.hour, now.minute, now.second,
                             now.millisecond, pid, tid, name, label, message);
  if (length < 0) return;
  if (static_cast<size_t>(length) >= sizeof buffer) {
    // A long line is written whole, never cut.
    large.resize(static_cast<size_t>(length) + 1);
    std::snprintf(&large[0], large.size(),
                  "%04d-%02d-%02d %02d:%02d:%02d.%03d 0x%08lX 0x%08lX %s %s: %s\n", now.year,
                  now.month, now.day, now.hour, now.minute, now.second, now.millisecond, pid,
                  tid, name, label, message);
    line = large.c_str();
  }

  if (limit_ != 0 && std::fseek(stream_, 0, SEEK_END) == 0) {
    long position = std::ftell(stream_);
    if (position >= 0 &&
        static_cast<uint64_t>(position) + static_cast<uint64_t>(length) > limit_) {
      rollOver();
    }
  }
  if (stream_ != nullptr) {
    std::fwrite(line, 1, static_cast<size_t>(length), stream_);
    std::fflush(stream_);
  }
}

namespace {

// The instance and what guards its lifetime. instanceMutex is held by init and
// shutdown while they swap the instance, and by every call that uses it, so a
// logger is never deleted under a writer; the logger's own mutex is taken inside.
mtc_mutex_t instanceMutex = MTC_MUTEX_INITIALIZER;
Logger::Impl* instance = nullptr;

// Mirrors of the instance's level and trace switch, read without a lock so that a
// suppressed call costs two loads. With no logger the threshold passes nothing
// (error() has no threshold and finds out under the lock).
constexpr int kNoThreshold = INT_MAX;
std::atomic<int> fastLevel{kNoThreshold};
std::atomic<bool> fastTrace{false};

void publish(Logger::Impl* logger, int level, bool trace) {
  instance = logger;
  fastLevel.store(logger != nullptr ? level : kNoThreshold, std::memory_order_relaxed);
  fastTrace.store(logger != nullptr && trace, std::memory_order_relaxed);
}

// Deletes the instance when the library is unloaded.
struct InstanceHolder {
  ~InstanceHolder() {
    ScopedLock lock(&instanceMutex);
    delete instance;
    publish(nullptr, 0, false);
  }
} holder;

Logger::Impl& current() {
  if (instance == nullptr) throw LoggerUninitializedException();
  return *instance;
}

void writeAt(int level, const char* label, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));

void writeAt(int level, const char* label, const char* format, va_list arguments) {
  char message[kMessageSize] = {};
  if (format != nullptr) std::vsnprintf(message, sizeof message, format, arguments);
  try {
    ScopedLock lock(&instanceMutex);
    Logger::Impl& logger = current();
    if (level != ERROR && logger.level() > level) return;
    logger.write(level, label != nullptr ? label : "", message);
  } catch (const LoggerUninitializedException&) {
    // No logger: logging does nothing.
  }
}

void writeTrace(const char* label, const char* message) {
  try {
    ScopedLock lock(&instanceMutex);
    Logger::Impl& logger = current();
    if (!logger.trace()) return;
    logger.write(TRACE, label != nullptr ? label : "", message);
  } catch (const LoggerUninitializedException&) {
  }
}

bool suppressed(int level) { return fastLevel.load(std::memory_order_relaxed) > level; }

}  // namespace

void Logger::init(const std::string& fileName, int level, bool trace, uint32_t limit,
                  uint32_t maxfiles) {
  Impl* created = new Impl(fileName, level, trace, limit, maxfiles);
  Impl* previous;
  {
    ScopedLock lock(&instanceMutex);
    previous = instance;
    publish(created, level, trace);
  }
  delete previous;  // unpublished under the lock: no caller can still be using it
}

void Logger::shutdown() {
  Impl* previous;
  {
    ScopedLock lock(&instanceMutex);
    previous = instance;
    publish(nullptr, 0, false);
  }
  delete previous;
}

void Logger::debug(const char* label, const char* format, ...) {
  if (suppressed(DEBUG)) return;
  va_list arguments;
  va_start(arguments, format);
  writeAt(DEBUG, label, format, arguments);
  va_end(arguments);
}

void Logger::info(const char* label, const char* format, ...) {
  if (suppressed(INFO)) return;
  va_list arguments;
  va_start(arguments, format);
  writeAt(INFO, label, format, arguments);
  va_end(arguments);
}

void Logger::warn(const char* label, const char* format, ...) {
  if (suppressed(WARN)) return;
  va_list arguments;
  va_start(arguments, format);
  writeAt(WARN, label, format, arguments);
  va_end(arguments);
}

void Logger::error(const char* label, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  writeAt(ERROR, label, format, arguments);
  va_end(arguments);
}

void Logger::traceEnter(const char* label) {
  if (!fastTrace.load(std::memory_order_relaxed)) return;
  writeTrace(label, "--> Enter");
}

void Logger::traceExit(const char* label) {
  if (!fastTrace.load(std::memory_order_relaxed)) return;
  writeTrace(label, "<-- Exit");
}

TraceScope::TraceScope(const char* label)
    : classLabel_(label), methodName_(nullptr), split_(false) {
  if (!fastTrace.load(std::memory_order_relaxed)) return;
  label_ = this->label();
  entered_ = true;
  Logger::traceEnter(label_.c_str());
}

TraceScope::TraceScope(const char* classLabel, const char* methodName)
    : classLabel_(classLabel), methodName_(methodName), split_(true) {
  if (!fastTrace.load(std::memory_order_relaxed)) return;
  label_ = this->label();
  entered_ = true;
  Logger::traceEnter(label_.c_str());
}

TraceScope::~TraceScope() {
  if (!fastTrace.load(std::memory_order_relaxed)) return;
  if (!entered_) label_ = label();
  Logger::traceExit(label_.c_str());
}

std::string TraceScope::label() const {
  if (!split_) return classLabel_ != nullptr ? classLabel_ : "UNKNOWN::UNKNOWN";
  if (classLabel_ != nullptr && methodName_ != nullptr) {
    return std::string(classLabel_) + "::" + methodName_;
  }
  if (classLabel_ != nullptr) return std::string(classLabel_) + "::UKNOWN";
  if (methodName_ != nullptr) return std::string("UNKOWN::") + methodName_;
  return "UNKNOWN::UNKNOWN";
}

}  // namespace trelmon::domains::mb::userexit
