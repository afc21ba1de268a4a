// Applies "<installDir>/config/broxqavo.cfg" to the ConfigManager, key by key.
#include "support/ConfigReader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/ConfigManager.h"
#include "support/Properties.h"

namespace trelmon::domains::mb::userexit {

namespace {

constexpr size_t kPathSize = 256;  // the file's path holds at most 255 characters

// Decimal numbers read as the 32-bit atol/atoi read them: leading blanks, a sign,
// digits up to the first other character, 0 when there are none, and numbers out of
// range held at the nearest 32-bit limit (never wrapped into a small value).
int32_t number(const std::string& text) {
  long value = std::strtol(text.c_str(), nullptr, 10);
  return static_cast<int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

// An unsigned 32-bit count: leading blanks and digits, as for number(); a value
// above the 32-bit range is held at its limit. A negative or digit-less value is
// no count at all (false).
template <typename Unsigned>
bool count(const std::string& text, Unsigned& value) {
  const char* start = text.c_str();
  while (*start == ' ' || *start == '\t') ++start;
  if (*start == '+') ++start;
  if (*start < '0' || *start > '9') return false;
  errno = 0;
  unsigned long long parsed = std::strtoull(start, nullptr, 10);
  if (errno == ERANGE) parsed = ULLONG_MAX;
  const unsigned long long most = std::numeric_limits<Unsigned>::max();
  value = static_cast<Unsigned>(std::min(parsed, most));
  return true;
}

int levelFromText(const std::string& text) {
  if (text == "debug") return 1;
  if (text == "info") return 2;
  if (text == "warn") return 3;
  return 4;  // "error", anything else, and no key at all; TRACE cannot be chosen here
}

}  // namespace

void ConfigReader::run() {
  ConfigManager& config = ConfigManager::getInstance();
  const std::string installDir = config.getInstallDir();
  if (installDir.empty()) return;
  // Every start reads the file afresh: a key removed since the last start of the
  // exit in this process gives its default again, not the value it had then.
  config.restoreDefaults();
  config.setInstallDir(installDir);

  // A path that does not fit is refused: the settings then keep their defaults, as
  // for a missing file.
  Properties properties;
  char path[kPathSize];
  int length = std::snprintf(path, sizeof path, "%s/config/broxqavo.cfg", installDir.c_str());
  if (length >= 0 && static_cast<size_t>(length) < sizeof path) properties.load(path);

  config.setLogLevel(levelFromText(properties.get("logging.level")));
  if (properties.get("logging.trace") == "on") config.setLogTrace(true);
  std::string logFile = properties.get("logging.filename");
  config.setLogFile(logFile.empty() ? installDir + "/log/broxqavo.log" : logFile);
  std::string limit = properties.get("logging.limit");
  if (!limit.empty()) config.setLogLimit(static_cast<uint32_t>(number(limit)));
  std::string maxfiles = properties.get("logging.maxfiles");
  if (!maxfiles.empty()) config.setLogMaxFiles(static_cast<uint32_t>(number(maxfiles)));
  std::string writerMT = properties.get("eventwriter.mt");
  if (!writerMT.empty()) config.setWriterMT(number(writerMT));
  uint32_t queueLimit = 0;
  if (count(properties.get("eventwriter.queuelimit"), queueLimit)) config.setQueueLimit(queueLimit);
  std::string spoolDir = properties.get("eventwriter.spooldir");
  if (!spoolDir.empty()) config.setSpoolDir(spoolDir);
  uint64_t spoolLimit = 0;
  if (count(properties.get("eventwriter.spoollimit"), spoolLimit)) config.setSpoolLimit(spoolLimit);
  std::string ttas = properties.get("ttas.address");
  if (!ttas.empty()) config.setTTAS(ttas);
  std::string sharedDir = properties.get("qavo.zk.InstallDir");
  if (!sharedDir.empty()) config.setQAVOCommonSharedLibDir(sharedDir);
}

}  // namespace trelmon::domains::mb::userexit
