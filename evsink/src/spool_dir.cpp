// The spool directory of the library.
#include "spool_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/file_handles.h"
#include "platform/files.h"
#include "recordlog/abandoned_file.h"
#include "spool_file.h"

namespace fs = std::filesystem;

namespace trelmon::evsink {
namespace {

// True only when name is longer than the suffix, so a name that is just the suffix does not count.
bool endsWith(const std::string& name, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
}

// Names starting with '.' are skipped, which keeps the hidden ".part" files that writeSpoolFile is
// still writing out of the spool.
bool isSpoolName(const std::string& name) { return name[0] != '.' && endsWith(name, kSpoolSuffix); }

}  // namespace

// Creates each component of the normalized path in turn with mode 0700; for "/a/b" that is "/a"
// then "/a/b", with "/" skipped. A component that already exists is accepted, so the stat below is
// what rejects an existing non-directory.
bool makeSpoolDir(const std::string& dir, std::string& error) {
  std::string path;
  for (const fs::path& part : fs::path(dir).lexically_normal()) {
    path = path.empty() ? part.string() : (fs::path(path) / part).string();
    if (part == "/" || part.empty()) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot create " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = dir + " is not a directory";
    return false;
  }
  return true;
}

uint64_t spoolBytes(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  // An iteration error ends the loop, and the total gathered so far is returned; a file whose size
  // cannot be read adds nothing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sizeError;
    if (isSpoolName(it->path().filename().string()) && it->is_regular_file(sizeError)) {
      std::uintmax_t size = it->file_size(sizeError);
      if (!sizeError) total += size;
    }
  }
  return total;
}

std::vector<std::string> spoolFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (isSpoolName(name)) names.push_back(name);
    if (name[0] == '.' && endsWith(name, ".part")) recordlog::removeIfAbandoned(it->path().string());
  }
  // Sorting the bare names works because each one starts with a fixed-width hex timestamp, so this
  // order is the order of writing.
  std::sort(names.begin(), names.end());
  for (std::string& name : names) name = (fs::path(dir) / name).string();
  return names;
}

int takeSpoolFile(const std::string& path) {
  const int fd = platform::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat held {}, named {};
  // The same file still under its name once locked: a library that sent it before
  // us removes it, and we must not send it a second time.
  if (!platform::lock_file(fd, false) || ::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) ||
      ::stat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
    // Closing releases the lock if it was taken.
    platform::close_file(fd);
    return -1;
  }
  return fd;
}

}  // namespace trelmon::evsink
