// The counts that make a run trustworthy, each read from where it lives.
#include "run_counts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/dynload.h"
#include "platform/library_names.h"
#include "platform/paths.h"
#include "tracking/tracking_api.h"

namespace brokersim {

namespace {

// The value of key in the plug-in's settings file, "" when absent ("#" starts a
// comment, blanks around key and value are dropped, as the plug-in reads it).
std::string setting(const std::string& installDir, const std::string& key) {
  std::ifstream in(installDir + "/config/broxqavo.cfg");
  std::string line, value;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    auto trim = [](std::string text) {
      const size_t first = text.find_first_not_of(' ');
      if (first == std::string::npos) return std::string();
      return text.substr(first, text.find_last_not_of(' ') - first + 1);
    };
    if (trim(line.substr(0, equals)) == key) value = trim(line.substr(equals + 1));
  }
  return value;
}

// The plug-in's summary line of this process, "" when its log has none (it is an
// INFO line unless events were dropped).
std::string summaryLine(const std::string& logFile) {
  char process[16];
  std::snprintf(process, sizeof process, " 0x%08X ", static_cast<unsigned>(::getpid()));
  std::ifstream in(logFile);
  std::string line, found;
  while (std::getline(in, line)) {
    if (line.find(process) == 23 && line.find("TTEventWriter::~TTEventWriter: Events: ") != std::string::npos) {
      found = line.substr(line.find("Events: "));
    }
  }
  return found;
}

void spoolContents(const std::string& dir, unsigned long* files, unsigned long long* bytes) {
  *files = 0;
  *bytes = 0;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  while (struct dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() < 7 || name[0] == '.' || name.compare(name.size() - 6, 6, ".spool") != 0) continue;
    struct stat info;
    if (::stat((dir + "/" + name).c_str(), &info) != 0) continue;
    ++*files;
    *bytes += static_cast<unsigned long long>(info.st_size);
  }
  ::closedir(listing);
}

}  // namespace

RunCounts::RunCounts(const std::string& installDir)
    : installDir_(installDir), libraryPath_(installDir + "/lib/" + trelmon::platform::kTrackingLibraryFile) {
  library_ = trelmon::platform::load_library(libraryPath_);
}

RunCounts::~RunCounts() {
  if (library_ != nullptr) trelmon::platform::free_library(library_);
}

void RunCounts::print() const {
  const std::string& installDir = installDir_;
  auto counts = library_ == nullptr ? nullptr
                                    : reinterpret_cast<WOKA_counts_fn>(
                                          trelmon::platform::find_symbol(library_, "WOKA_counts"));
  if (counts == nullptr) {
    std::printf("brokersim: tracking library %s: no counts (%s)\n", libraryPath_.c_str(),
                library_ == nullptr ? "not loaded" : "it has no WOKA_counts");
  } else {
    TrackingCounts c{};
    counts(&c);
    std::printf("brokersim: tracking library: %llu events taken, %llu stored by the server, %llu kept in its "
                "spool, %llu dropped; %llu of earlier runs stored from its spool\n",
                static_cast<unsigned long long>(c.tracked), static_cast<unsigned long long>(c.acknowledged),
                static_cast<unsigned long long>(c.spooled), static_cast<unsigned long long>(c.dropped),
                static_cast<unsigned long long>(c.resent));
  }
  std::string logFile = setting(installDir, "logging.filename");
  if (logFile.empty()) logFile = installDir + "/log/broxqavo.log";
  logFile = trelmon::platform::native_path(logFile);
  const std::string summary = summaryLine(logFile);
  if (!summary.empty()) {
    std::printf("brokersim: flowtap: %s\n", summary.c_str());
  } else {
    // The plug-in writes its counts at every level; without them it never stopped
    // (a crash), or the log could not be written.
    std::printf("brokersim: flowtap: no counts in %s: the plug-in did not log the end of its run\n",
                logFile.c_str());
  }
  std::string spoolDir = setting(installDir, "eventwriter.spooldir");
  if (spoolDir.empty()) spoolDir = installDir + "/spool/flowtap";
  spoolDir = trelmon::platform::native_path(spoolDir);
  unsigned long files = 0;
  unsigned long long bytes = 0;
  spoolContents(spoolDir, &files, &bytes);
  std::printf("brokersim: flowtap spool %s: %lu files, %llu bytes waiting for the next start\n", spoolDir.c_str(),
              files, bytes);
}

}  // namespace brokersim
