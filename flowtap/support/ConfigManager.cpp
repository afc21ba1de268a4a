// The plug-in's settings object.
#include "support/ConfigManager.h"

#include <algorithm>
#include <cstdio>

#include "binding/ScopedLock.h"
#include "binding/ThreadLibrary.h"
#include "support/Logger.h"
#include "support/Properties.h"

namespace trelmon::domains::mb::userexit {

namespace {

// Class name passed to every TraceScope in this file, so the traced getters and setters log under
// one label.
const char kClassLabel[] = "class trelmon::domains::mb::userexit::ConfigManager";
const char kDefaultTTAS[] = "tcp:127.0.0.1:5455";
constexpr size_t kPathSize = 256;  // composed paths hold at most 255 characters

// Composes "<dir><suffix>" with every "\" turned into "/"; false (and nothing
// composed) when the result would not fit its 255 characters.
bool composePath(const std::string& dir, const std::string& suffix, std::string& path) {
  char buffer[kPathSize];
  int length = std::snprintf(buffer, sizeof buffer, "%s%s", dir.c_str(), suffix.c_str());
  // snprintf answers the length it would have written, so 256 or more means the text was cut: a
  // 240-character dir plus "/config/qavozkexits.cfg" (23 characters) gives 263 and is refused,
  // leaving path untouched.
  if (length < 0 || static_cast<size_t>(length) >= sizeof buffer) return false;
  path.assign(buffer, static_cast<size_t>(length));
  // Runs after composing, so backslashes that come from dir are turned as well as any in suffix.
  std::replace(path.begin(), path.end(), '\\', '/');
  return true;
}

}  // namespace

ConfigManager& ConfigManager::getInstance() {
  // A function-local static, so the language makes its construction safe when several threads race
  // to the first call.
  static ConfigManager instance;
  return instance;
}

// Unbound, the static initialiser has already made a usable default mutex.
ConfigManager::ConfigManager() {
  if (ThreadLibrary::isBound()) ThreadLibrary::pthread_mutex_init(&mutex_, nullptr);
}

ConfigManager::~ConfigManager() {
  TraceScope trace(kClassLabel, "~ConfigManager");
  // Destroys the mutex only when bound, matching the constructor, which initialised it only then.
  if (ThreadLibrary::isBound()) ThreadLibrary::pthread_mutex_destroy(&mutex_);
}

std::string Settings::ttasAddress() const { return ttas.empty() ? kDefaultTTAS : ttas; }

template <typename T>
T ConfigManager::get(const char* method, T Settings::*field) {
  TraceScope trace(kClassLabel, method);
  ScopedLock lock(&mutex_);
  // The returned copy is built before the lock's destructor runs, so it is taken entirely under
  // the mutex.
  return settings_.*field;
}

template <typename T>
void ConfigManager::set(const char* method, T Settings::*field, const T& value) {
  TraceScope trace(kClassLabel, method);
  ScopedLock lock(&mutex_);
  settings_.*field = value;
}

Settings ConfigManager::snapshot() {
  TraceScope trace(kClassLabel, "snapshot");
  ScopedLock lock(&mutex_);
  return settings_;
}

std::string ConfigManager::getInstallDir() { return get("getInstallDir", &Settings::installDir); }
std::string ConfigManager::getLogFile() { return get("getLogFile", &Settings::logFile); }
std::string ConfigManager::getQAVOCommonSharedLib() {
  return get("getQAVOCommonSharedLib", &Settings::commonSharedLib);
}
int ConfigManager::getLogLevel() { return get("getLogLevel", &Settings::logLevel); }
bool ConfigManager::getLogTrace() { return get("getLogTrace", &Settings::logTrace); }
uint32_t ConfigManager::getLogLimit() { return get("getLogLimit", &Settings::logLimit); }
uint32_t ConfigManager::getLogMaxfiles() { return get("getLogMaxfiles", &Settings::logMaxfiles); }
int ConfigManager::getWriterMT() { return get("getWriterMT", &Settings::writerMT); }
uint32_t ConfigManager::getQueueLimit() { return get("getQueueLimit", &Settings::queueLimit); }
// Not routed through get(), since the answer is the derived address rather than a stored field;
// the default is still chosen under the lock.
std::string ConfigManager::getTTAS() {
  TraceScope trace(kClassLabel, "getTTAS");
  ScopedLock lock(&mutex_);
  return settings_.ttasAddress();
}

bool ConfigManager::multiThreadedWriter() const {
  // Reads the atomic mirror instead of settings_, so this check takes no lock.
  return writerMT_.load(std::memory_order_relaxed) == 1;
}

void ConfigManager::setInstallDir(const std::string& installDir) {
  set("setInstallDir", &Settings::installDir, installDir);
}
void ConfigManager::setLogFile(const std::string& logFile) {
  set("setLogFile", &Settings::logFile, logFile);
}
void ConfigManager::setTTAS(const std::string& ttas) { set("setTTAS", &Settings::ttas, ttas); }
void ConfigManager::setLogLevel(int level) { set("setLogLevel", &Settings::logLevel, level); }
void ConfigManager::setLogTrace(bool trace) { set("setLogTrace", &Settings::logTrace, trace); }
void ConfigManager::setLogLimit(uint32_t limit) { set("setLogLimit", &Settings::logLimit, limit); }
void ConfigManager::setLogMaxFiles(uint32_t maxfiles) {
  set("setLogMaxFiles", &Settings::logMaxfiles, maxfiles);
}
void ConfigManager::setQueueLimit(uint32_t queueLimit) {
  set("setQueueLimit", &Settings::queueLimit, queueLimit);
}

void ConfigManager::setSpoolDir(const std::string& spoolDir) {
  set("setSpoolDir", &Settings::spoolDir, spoolDir);
}
void ConfigManager::setSpoolLimit(uint64_t spoolLimit) {
  set("setSpoolLimit", &Settings::spoolLimit, spoolLimit);
}

void ConfigManager::setWriterMT(int writerMT) {
  TraceScope trace(kClassLabel, "setWriterMT");
  // Checked before locking: 2 or -1 returns at once and leaves both the field and its mirror as
  // they were.
  if (writerMT != 0 && writerMT != 1) return;
  ScopedLock lock(&mutex_);
  settings_.writerMT = writerMT;
  // Stored under the same lock as the field, so the mirror follows every accepted change.
  writerMT_.store(writerMT, std::memory_order_relaxed);
}

void ConfigManager::setQAVOCommonSharedLibDir(const std::string& dir) {
  TraceScope trace(kClassLabel, "setQAVOCommonSharedLibDir");
  // An empty dir, a missing SharedBuildNumber or a path that does not fit each return early and
  // leave commonSharedLib as it was.
  if (dir.empty()) return;
  std::string settings;
  // A directory whose paths do not fit is treated as one without the settings file.
  if (!composePath(dir, "/config/qavozkexits.cfg", settings)) return;
  Properties properties;
  properties.load(settings.c_str());
  std::string build = properties.get("SharedBuildNumber");
  if (build.empty()) return;
  std::string library;
  // With dir "/opt/q" and SharedBuildNumber "42", library becomes "/opt/q/lib/42"; the file is
  // read outside the lock, which guards only the final store.
  if (!composePath(dir, "/lib/" + build, library)) return;
  ScopedLock lock(&mutex_);
  settings_.commonSharedLib = library;
}

void ConfigManager::restoreDefaults() {
  ScopedLock lock(&mutex_);
  settings_ = Settings();
  // Resets the mirror too, otherwise multiThreadedWriter() would keep a value set before the
  // reset.
  writerMT_.store(settings_.writerMT, std::memory_order_relaxed);
}

}  // namespace trelmon::domains::mb::userexit
