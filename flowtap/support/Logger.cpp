// The rolling log file of the plug-in and its entry/exit tracing.
#include "support/Logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "binding/ScopedLock.h"
#include "mtcompat/mtcompat.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/paths.h"

namespace trelmon::domains::mb::userexit {

namespace {

constexpr mode_t kLogFileMode = 0640;  // the owner writes, the owner's group reads
constexpr size_t kMessageSize = 4096;  // formatted message: at most 4095 characters
constexpr size_t kLineSize = 256;      // usual composed line; longer lines are built on the heap
constexpr size_t kNameSize = 256;      // numbered file names: at most 255 characters

// "0x" and eight upper-case hexadecimal digits.
char* hex8(char* out, uint32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  *out++ = '0';
  *out++ = 'x';
  for (int shift = 28; shift >= 0; shift -= 4) *out++ = kDigits[(value >> shift) & 15];
  return out;
}

char* append(char* out, const char* text, size_t length) {
  std::memcpy(out, text, length);
  return out + length;
}

void digits(char* out, int value, int width) {
  if (value < 0) value = 0;
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DD hh:mm:ss.mmm" in local time. Breaking the seconds down into local
// time is done once per second; the milliseconds are filled in every time.
constexpr size_t kTimeLength = 23;
// Time, blank, "0x" + 8, blank, "0x" + 8, blank.
constexpr size_t kHeadLength = kTimeLength + 1 + 10 + 1 + 10 + 1;

class LineClock {
 public:
  void now(char* out) {
    int64_t seconds = 0;
    int32_t milliseconds = 0;
    platform::unix_time_now(seconds, milliseconds);
    if (seconds != cachedSeconds_) {
      std::tm parts{};
      time_t value = static_cast<time_t>(seconds);
      ::localtime_r(&value, &parts);
      digits(text_, parts.tm_year + 1900, 4);
      text_[4] = '-';
      digits(text_ + 5, parts.tm_mon + 1, 2);
      text_[7] = '-';
      digits(text_ + 8, parts.tm_mday, 2);
      text_[10] = ' ';
      digits(text_ + 11, parts.tm_hour, 2);
      text_[13] = ':';
      digits(text_ + 14, parts.tm_min, 2);
      text_[16] = ':';
      digits(text_ + 17, parts.tm_sec, 2);
      text_[19] = '.';
      cachedSeconds_ = seconds;
    }
    std::memcpy(out, text_, 20);
    digits(out + 20, milliseconds, 3);
  }

 private:
  int64_t cachedSeconds_ = INT64_MIN;
  char text_[20] = {};
};

const char* levelName(int level) {
  switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
    default: return nullptr;
  }
}

}  // namespace

// The logger's mutex: it guards the instance pointer below, every field of the
// instance and its file. init and shutdown hold it while they swap the instance, so
// no logger is deleted under a caller. One process-wide mutex rather than one per
// instance, so a written line takes one lock. Nothing else is ever locked inside it.
namespace {
mtc_mutex_t loggerMutex = MTC_MUTEX_INITIALIZER;
}  // namespace

// Sets the lock-free mirrors of the published instance; called under loggerMutex.
void publishLoggerSwitches(int level, bool trace);

// The one logger. Callers hold loggerMutex.
class Logger::Impl {
 public:
  Impl(const std::string& fileName, int level, bool trace, uint32_t limit, uint32_t maxfiles)
      : fileName_(fileName), level_(level), trace_(trace), limit_(limit), maxfiles_(maxfiles) {}

  ~Impl() {
    if (stream_ != nullptr) std::fclose(stream_);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  int level() const { return level_; }
  bool trace() const { return trace_; }

  void write(int level, const char* label, const char* message);

 private:
  bool numberedName(uint32_t number, std::string& name) const;
  bool shiftSteps(const std::string& current, std::vector<uint32_t>& steps) const;
  bool open();
  bool endOfFile(uint64_t& end);
  void rollOver();

  LineClock clock_;
  const uint32_t processId_ = platform::process_id();  // taken when the logger starts
  std::string fileName_;
  int level_;
  bool trace_;
  FILE* stream_ = nullptr;
  uint32_t limit_;
  uint32_t maxfiles_;
  const std::string path_ = platform::native_path(fileName_);  // the file's native path
  dev_t device_ = 0;  // identity of the open file, to see when the path names another
  ino_t inode_ = 0;
};

// Opens (or creates) the file the log's path names now, for appending.
// The log names queues and message ids: readable by the broker's user and its group
// only (0640), whatever the umask, also a file an earlier version left wider open.
bool Logger::Impl::open() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  const int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) == 0) {
    device_ = info.st_dev;
    inode_ = info.st_ino;
    if (info.st_uid == ::geteuid() && (info.st_mode & 07777 & ~kLogFileMode) != 0) {
      // A file that cannot be narrowed is still written: the log is how the plug-in
      // reports its problems.
      const int narrowed = ::fchmod(fd, info.st_mode & kLogFileMode);
      (void)narrowed;
    }
  }
  stream_ = ::fdopen(fd, "a+");
  if (stream_ == nullptr) ::close(fd);
  return stream_ != nullptr;
}

bool Logger::Impl::numberedName(uint32_t number, std::string& name) const {
  char buffer[kNameSize];
  int length = std::snprintf(buffer, sizeof buffer, "%s.%u", fileName_.c_str(), number);
  if (length < 0 || static_cast<size_t>(length) >= sizeof buffer) return false;
  name = platform::native_path(buffer);
  return true;
}

// The steps of the shift that have work, highest first: k and k + 1 for every
// numbered file k found beside the log (below maxfiles). A step with no file k or
// k - 1 does nothing, so a large maxfiles costs no more than the files present.
// False when the directory cannot be listed.
bool Logger::Impl::shiftSteps(const std::string& current, std::vector<uint32_t>& steps) const {
  size_t slash = current.rfind('/');
  std::string directory = slash == std::string::npos ? "." : current.substr(0, slash + 1);
  std::string prefix = (slash == std::string::npos ? current : current.substr(slash + 1)) + ".";
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return false;
  while (const struct dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* digits = name + prefix.size();
    // Numbers as "%u" writes them: no sign, no leading zero.
    if (*digits < '0' || *digits > '9' || (digits[0] == '0' && digits[1] != '\0')) continue;
    uint64_t number = 0;
    const char* p = digits;
    for (; *p >= '0' && *p <= '9' && number < maxfiles_; ++p) number = number * 10 + (*p - '0');
    if (*p != '\0' || number >= maxfiles_) continue;
    if (number >= 1) steps.push_back(static_cast<uint32_t>(number));
    if (number + 1 < maxfiles_) steps.push_back(static_cast<uint32_t>(number + 1));
  }
  ::closedir(listing);
  std::sort(steps.begin(), steps.end(), [](uint32_t a, uint32_t b) { return a > b; });
  steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
  return true;
}

void Logger::Impl::rollOver() {
  std::fclose(stream_);
  stream_ = nullptr;
  const std::string& current = path_;
  std::string probe;
  // Numbered names that do not fit their 255 characters are never cut (a cut name
  // could hit some other file): such a log keeps no numbered files and starts afresh.
  if (maxfiles_ == 0 || !numberedName(maxfiles_ - 1, probe)) {
    platform::delete_file(current);
  } else {
    // Step k deletes numbered file k and renames k - 1 to it, for k from maxfiles - 1
    // down to 1. Only the steps next to files that exist have anything to do.
    std::string older;
    std::string newer;
    auto step = [&](uint32_t k) {
      numberedName(k, older);
      numberedName(k - 1, newer);
      platform::delete_file(older);
      platform::rename_file(newer, older);
    };
    std::vector<uint32_t> steps;
    if (shiftSteps(current, steps)) {
      for (uint32_t k : steps) step(k);
    } else {
      for (uint32_t k = maxfiles_ - 1; k >= 1; --k) step(k);
    }
    numberedName(0, newer);
    platform::delete_file(newer);
    platform::rename_file(current, newer);
    platform::delete_file(current);
  }
  open();
}

void Logger::Impl::write(int level, const char* label, const char* message) {
  const char* name = levelName(level);
  if (name == nullptr) return;
  if (stream_ == nullptr) {
    if (fileName_.empty()) return;
    if (!open()) return;  // dropped; the next line tries again
  }

  // "YYYY-MM-DD hh:mm:ss.mmm 0xPPPPPPPP 0xTTTTTTTT LEVEL label: message\n", composed
  // by hand: this runs for every line written and formatting is most of its cost.
  // A line longer than the usual buffer is composed on the heap and written whole.
  const size_t labelLength = std::strlen(label);
  const size_t messageLength = std::strlen(message);
  const size_t nameLength = std::strlen(name);
  const size_t length = kHeadLength + nameLength + 1 + labelLength + 2 + messageLength + 1;
  char small[kLineSize];
  std::string large;
  char* line = small;
  if (length > sizeof small) {
    large.resize(length);
    line = &large[0];
  }
  char* out = line;
  clock_.now(out);
  out += kTimeLength;
  *out++ = ' ';
  out = hex8(out, processId_);
  *out++ = ' ';
  out = hex8(out, platform::thread_id());
  *out++ = ' ';
  out = append(out, name, nameLength);
  *out++ = ' ';
  out = append(out, label, labelLength);
  *out++ = ':';
  *out++ = ' ';
  out = append(out, message, messageLength);
  *out++ = '\n';

  uint64_t end = 0;
  if (limit_ != 0 && endOfFile(end) && end + length > limit_) rollOver();
  if (stream_ != nullptr) {
    std::fwrite(line, 1, length, stream_);
    std::fflush(stream_);
  }
}

// The real end of the log, measured before every written line: other broker
// processes append to the same file and roll it over too. When the path no longer
// names the open file (another process rolled it over, or it was removed), the
// file now at the path is opened first. Every line is flushed, so the end of the
// file is its size. False when the end cannot be found: no roll-over for this line.
bool Logger::Impl::endOfFile(uint64_t& end) {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0 || info.st_dev != device_ ||
      info.st_ino != inode_) {
    if (!open() || ::fstat(::fileno(stream_), &info) != 0) return false;
  }
  if (info.st_size < 0) return false;
  end = static_cast<uint64_t>(info.st_size);
  return true;
}

namespace {

Logger::Impl* instance = nullptr;  // guarded by loggerMutex

constexpr int kNoThreshold = INT_MAX;

void publish(Logger::Impl* logger, int level, bool trace) {
  instance = logger;
  publishLoggerSwitches(logger != nullptr ? level : kNoThreshold, logger != nullptr && trace);
}

// Deletes the instance when the library is unloaded.
struct InstanceHolder {
  ~InstanceHolder() {
    ScopedLock lock(&loggerMutex);
    delete instance;
    publish(nullptr, 0, false);
  }
} holder;

// always: written whatever the level (errors are, too).
void writeAt(int level, const char* label, const char* format, va_list arguments, bool always = false)
    __attribute__((format(printf, 3, 0)));

void writeAt(int level, const char* label, const char* format, va_list arguments, bool always) {
  char message[kMessageSize];
  message[0] = '\0';
  if (format != nullptr) std::vsnprintf(message, sizeof message, format, arguments);
  ScopedLock lock(&loggerMutex);
  if (instance == nullptr) return;  // no logger: logging does nothing
  if (!always && level != LogLevel::Error && instance->level() > level) return;
  instance->write(level, label != nullptr ? label : "", message);
}

void writeTrace(const char* label, const char* message) {
  ScopedLock lock(&loggerMutex);
  if (instance == nullptr || !instance->trace()) return;
  instance->write(LogLevel::Trace, label != nullptr ? label : "", message);
}

bool suppressed(int level) { return !Logger::enabled(level); }

}  // namespace

// A suppressed call costs two loads. With no logger the threshold passes nothing
// (error() has no threshold and finds out under the lock).
std::atomic<int> Logger::fastLevel_{INT_MAX};
std::atomic<bool> Logger::fastTrace_{false};

void publishLoggerSwitches(int level, bool trace) {
  Logger::fastLevel_.store(level, std::memory_order_relaxed);
  Logger::fastTrace_.store(trace, std::memory_order_relaxed);
}

void Logger::init(const std::string& fileName, int level, bool trace, uint32_t limit,
                  uint32_t maxfiles) {
  Impl* created = new Impl(fileName, level, trace, limit, maxfiles);
  Impl* previous;
  {
    ScopedLock lock(&loggerMutex);
    previous = instance;
    publish(created, level, trace);
  }
  delete previous;  // unpublished under the lock: no caller can still be using it
}

void Logger::shutdown() {
  Impl* previous;
  {
    ScopedLock lock(&loggerMutex);
    previous = instance;
    publish(nullptr, 0, false);
  }
  delete previous;
}

void Logger::debug(const char* label, const char* format, ...) {
  if (suppressed(LogLevel::Debug)) return;
  va_list arguments;
  va_start(arguments, format);
  writeAt(LogLevel::Debug, label, format, arguments);
  va_end(arguments);
}

void Logger::info(const char* label, const char* format, ...) {
  if (suppressed(LogLevel::Info)) return;
  va_list arguments;
  va_start(arguments, format);
  writeAt(LogLevel::Info, label, format, arguments);
  va_end(arguments);
}

void Logger::warn(const char* label, const char* format, ...) {
  if (suppressed(LogLevel::Warn)) return;
  va_list arguments;
  va_start(arguments, format);
  writeAt(LogLevel::Warn, label, format, arguments);
  va_end(arguments);
}

void Logger::error(const char* label, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  writeAt(LogLevel::Error, label, format, arguments);
  va_end(arguments);
}

void Logger::report(const char* label, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  writeAt(LogLevel::Info, label, format, arguments, true);
  va_end(arguments);
}

void Logger::traceEnter(const char* label) {
  if (!tracing()) return;
  writeTrace(label, "--> Enter");
}

void Logger::traceExit(const char* label) {
  if (!tracing()) return;
  writeTrace(label, "<-- Exit");
}

void TraceScope::enter() { Logger::traceEnter(label().c_str()); }

void TraceScope::leave() { Logger::traceExit(label().c_str()); }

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
