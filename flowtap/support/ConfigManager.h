// The plug-in's settings, gathered from the registry and the configuration files.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "mtcompat/mtcompat.h"

namespace trelmon::domains::mb::userexit {

// Every setting of the plug-in, as one record. The initial values are the
// defaults that hold when no configuration file says otherwise.
struct Settings {
  std::string installDir;        // installation directory of the plug-in
  std::string logFile;           // path of the log file
  int logLevel = 4;              // logger threshold (0 TRACE .. 4 ERROR)
  bool logTrace = false;         // entry/exit tracing
  uint32_t logLimit = 1000000;   // bytes at which the log rolls over; 0: never
  uint32_t logMaxfiles = 3;      // rolled-over files kept
  std::string ttas;              // tracking server address; empty: the default
  std::string commonSharedLib;   // directory of the shared sequence-number library
  int writerMT = 1;              // 1: the event writer has its own thread; 0: callers send
  uint32_t queueLimit = 200000;  // events the writer's queue holds at most
  std::string spoolDir;          // where undelivered events wait; empty: <installDir>/spool/flowtap
  uint64_t spoolLimit = 1ull << 30;  // bytes the spool holds at most; 0: no spool

  // The tracking server address to use: ttas, or "tcp:127.0.0.1:5455" when empty.
  std::string ttasAddress() const;
};

// Process-wide settings. Every getter and setter holds the mutex for the copy only
// (multiThreadedWriter() takes none) and is traced under the class label. Getters
// return copies, which stay valid whatever later setters do.
class ConfigManager {
 public:
  // The one instance, made with the defaults at the first call; it lives until the
  // library is unloaded.
  static ConfigManager& getInstance();

  // Every setting, copied under one lock.
  Settings snapshot();

  std::string getInstallDir();
  std::string getLogFile();
  std::string getQAVOCommonSharedLib();
  int getLogLevel();
  bool getLogTrace();
  uint32_t getLogLimit();
  uint32_t getLogMaxfiles();
  int getWriterMT();
  uint32_t getQueueLimit();
  // The tracking server address, or "tcp:127.0.0.1:5455" when none is set.
  std::string getTTAS();
  // True when the event writer runs on its own thread (writerMT is 1); lock-free.
  bool multiThreadedWriter() const;

  void setInstallDir(const std::string& installDir);
  void setLogFile(const std::string& logFile);
  void setTTAS(const std::string& ttas);
  void setLogLevel(int level);
  void setLogTrace(bool trace);
  void setLogLimit(uint32_t limit);
  void setLogMaxFiles(uint32_t maxfiles);
  void setQueueLimit(uint32_t queueLimit);
  void setSpoolDir(const std::string& spoolDir);
  void setSpoolLimit(uint64_t spoolLimit);
  // Accepts only 0 and 1; any other value leaves the setting as it was.
  void setWriterMT(int writerMT);
  // Finds the shared sequence-number library's directory from
  // "<dir>/config/qavozkexits.cfg" (SharedBuildNumber): "<dir>/lib/<build>".
  void setQAVOCommonSharedLibDir(const std::string& dir);

  // Puts every setting back to its initial value (used between test cases).
  void restoreDefaults();

  ~ConfigManager();
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

 private:
  ConfigManager();

  // Reads or writes one field under the mutex, traced as method.
  template <typename T>
  T get(const char* method, T Settings::*field);
  template <typename T>
  void set(const char* method, T Settings::*field, const T& value);

  mtc_mutex_t mutex_ = MTC_MUTEX_INITIALIZER;  // guards settings_
  Settings settings_;
  std::atomic<int> writerMT_{1};  // settings_.writerMT, mirrored for multiThreadedWriter()
};

}  // namespace trelmon::domains::mb::userexit
