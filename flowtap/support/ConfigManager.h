// The plug-in's settings, gathered from the registry and the configuration files.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "mtcompat/mtcompat.h"

namespace trelmon::domains::mb::userexit {

// Process-wide settings. Every getter and setter takes the mutex for the copy only
// (multiThreadedWriter() excepted) and is traced under the class label.
class ConfigManager {
 public:
  // The one instance, made with the defaults at the first call; it lives until the
  // library is unloaded.
  static ConfigManager& getInstance();

  std::string getInstallDir();
  std::string getLogFile();
  std::string getQAVOCommonSharedLib();
  int getLogLevel();
  bool getLogTrace();
  uint32_t getLogLimit();
  uint32_t getLogMaxfiles();
  int getWriterMT();
  // The tracking server address, or "tcp:127.0.0.1:5455" when none is set. The text
  // stays valid until the next setTTAS; callers copy it at once.
  const char* getTTAS();
  // True when the event writer runs on its own thread (writerMT is 1); lock-free.
  bool multiThreadedWriter() const;

  void setInstallDir(const std::string& installDir);
  void setLogFile(const std::string& logFile);
  void setTTAS(const std::string& ttas);
  void setLogLevel(int level);
  void setLogTrace(bool trace);
  void setLogLimit(uint32_t limit);
  void setLogMaxFiles(uint32_t maxfiles);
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

  mtc_mutex_t mutex_ = MTC_MUTEX_INITIALIZER;  // guards every field below
  std::string installDir_;
  std::string logFile_;
  int logLevel_ = 4;
  bool logTrace_ = false;
  uint32_t logLimit_ = 1000000;
  uint32_t logMaxfiles_ = 3;
  std::string ttas_;
  std::string commonSharedLib_;
  std::atomic<int> writerMT_{1};  // also read without the mutex by multiThreadedWriter()
};

}  // namespace trelmon::domains::mb::userexit
