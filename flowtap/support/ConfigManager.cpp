// The plug-in's settings object.
#include "support/ConfigManager.h"

#include <algorithm>
#include <cstdio>

#include "events/ScopedLock.h"
#include "events/ThreadLibrary.h"
#include "support/Exception.h"
#include "support/Logger.h"
#include "support/Properties.h"

namespace trelmon::domains::mb::userexit {

namespace {

const char kClassLabel[] = "class trelmon::domains::mb::userexit::ConfigManager";
const char kDefaultTTAS[] = "tcp:127.0.0.1:5455";
constexpr size_t kPathSize = 256;  // composed paths hold at most 255 characters

// Composes "<dir><suffix>" with every "\" turned into "/"; false (and nothing
// composed) when the result would not fit its 255 characters.
bool composePath(const std::string& dir, const std::string& suffix, std::string& path) {
  char buffer[kPathSize];
  int length = std::snprintf(buffer, sizeof buffer, "%s%s", dir.c_str(), suffix.c_str());
  if (length < 0 || static_cast<size_t>(length) >= sizeof buffer) return false;
  path.assign(buffer, static_cast<size_t>(length));
  std::replace(path.begin(), path.end(), '\\', '/');
  return true;
}

}  // namespace

ConfigManager& ConfigManager::getInstance() {
  static ConfigManager instance;
  return instance;
}

ConfigManager::ConfigManager() {
  try {
    ThreadLibrary::pthread_mutex_init(&mutex_, nullptr);
  } catch (const SymbolNotFoundException&) {
    // Unbound: the static initialiser already made a usable default mutex.
  }
}

ConfigManager::~ConfigManager() {
  TraceScope trace(kClassLabel, "~ConfigManager");
  try {
    ThreadLibrary::pthread_mutex_destroy(&mutex_);
  } catch (const SymbolNotFoundException&) {
  }
}

std::string ConfigManager::getInstallDir() {
  TraceScope trace(kClassLabel, "getInstallDir");
  ScopedLock lock(&mutex_);
  return installDir_;
}

std::string ConfigManager::getLogFile() {
  TraceScope trace(kClassLabel, "getLogFile");
  ScopedLock lock(&mutex_);
  return logFile_;
}

std::string ConfigManager::getQAVOCommonSharedLib() {
  TraceScope trace(kClassLabel, "getQAVOCommonSharedLib");
  ScopedLock lock(&mutex_);
  return commonSharedLib_;
}

int ConfigManager::getLogLevel() {
  TraceScope trace(kClassLabel, "getLogLevel");
  ScopedLock lock(&mutex_);
  return logLevel_;
}

bool ConfigManager::getLogTrace() {
  TraceScope trace(kClassLabel, "getLogTrace");
  ScopedLock lock(&mutex_);
  return logTrace_;
}

uint32_t ConfigManager::getLogLimit() {
  TraceScope trace(kClassLabel, "getLogLimit");
  ScopedLock lock(&mutex_);
  return logLimit_;
}

uint32_t ConfigManager::getLogMaxfiles() {
  TraceScope trace(kClassLabel, "getLogMaxfiles");
  ScopedLock lock(&mutex_);
  return logMaxfiles_;
}

int ConfigManager::getWriterMT() {
  TraceScope trace(kClassLabel, "getWriterMT");
  ScopedLock lock(&mutex_);
  return writerMT_.load(std::memory_order_relaxed);
}

const char* ConfigManager::getTTAS() {
  TraceScope trace(kClassLabel, "getTTAS");
  ScopedLock lock(&mutex_);
  return ttas_.empty() ? kDefaultTTAS : ttas_.c_str();
}

bool ConfigManager::multiThreadedWriter() const {
  return writerMT_.load(std::memory_order_relaxed) == 1;
}

void ConfigManager::setInstallDir(const std::string& installDir) {
  TraceScope trace(kClassLabel, "setInstallDir");
  ScopedLock lock(&mutex_);
  installDir_ = installDir;
}

void ConfigManager::setLogFile(const std::string& logFile) {
  TraceScope trace(kClassLabel, "setLogFile");
  ScopedLock lock(&mutex_);
  logFile_ = logFile;
}

void ConfigManager::setTTAS(const std::string& ttas) {
  TraceScope trace(kClassLabel, "setTTAS");
  ScopedLock lock(&mutex_);
  ttas_ = ttas;
}

void ConfigManager::setLogLevel(int level) {
  TraceScope trace(kClassLabel, "setLogLevel");
  ScopedLock lock(&mutex_);
  logLevel_ = level;
}

void ConfigManager::setLogTrace(bool trace) {
  TraceScope scope(kClassLabel, "setLogTrace");
  ScopedLock lock(&mutex_);
  logTrace_ = trace;
}

void ConfigManager::setLogLimit(uint32_t limit) {
  TraceScope trace(kClassLabel, "setLogLimit");
  ScopedLock lock(&mutex_);
  logLimit_ = limit;
}

void ConfigManager::setLogMaxFiles(uint32_t maxfiles) {
  TraceScope trace(kClassLabel, "setLogMaxFiles");
  ScopedLock lock(&mutex_);
  logMaxfiles_ = maxfiles;
}

void ConfigManager::setWriterMT(int writerMT) {
  TraceScope trace(kClassLabel, "setWriterMT");
  if (writerMT != 0 && writerMT != 1) return;
  ScopedLock lock(&mutex_);
  writerMT_.store(writerMT, std::memory_order_relaxed);
}

void ConfigManager::setQAVOCommonSharedLibDir(const std::string& dir) {
  TraceScope trace(kClassLabel, "setQAVOCommonSharedLibDir");
  if (dir.empty()) return;
  std::string settings;
  // A directory whose paths do not fit is treated as one without the settings file.
  if (!composePath(dir, "/config/qavozkexits.cfg", settings)) return;
  Properties properties;
  properties.load(settings.c_str());
  std::string build = properties.get("SharedBuildNumber");
  if (build.empty()) return;
  std::string library;
  if (!composePath(dir, "/lib/" + build, library)) return;
  ScopedLock lock(&mutex_);
  commonSharedLib_ = library;
}

void ConfigManager::restoreDefaults() {
  ScopedLock lock(&mutex_);
  installDir_.clear();
  logFile_.clear();
  logLevel_ = 4;
  logTrace_ = false;
  logLimit_ = 1000000;
  logMaxfiles_ = 3;
  ttas_.clear();
  commonSharedLib_.clear();
  writerMT_.store(1, std::memory_order_relaxed);
}

}  // namespace trelmon::domains::mb::userexit
