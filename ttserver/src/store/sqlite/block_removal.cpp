// The removal of dropped blocks' files (see block_removal.h).
#include "store/sqlite/block_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "store/sqlite/block_catalogue.h"
#include "store/sqlite/block_files.h"

namespace trelmon::tt {
namespace fs = std::filesystem;
namespace {

const char* const kDroppedSuffix = ".dropped";

// SQLite's lock bytes in a database file: a reader holds a read lock on the shared
// range for as long as it reads.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

std::runtime_error failure(const std::string& what, const std::string& path) {
  return std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(errno));
}

// Takes a write lock on the shared range for this open file (an open file
// description's lock: it conflicts with SQLite's locks of this process too). False
// while a reader holds the file; any other failure is an error, not a reader.
bool lockOutReaders(int fd, const std::string& path) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kSharedFirst;
  lock.l_len = kSharedSize;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  throw failure("lock", path);
}

}  // namespace

std::string droppedFileName(uint64_t number) {
  std::string name = blockFileName(number);
  return name.substr(0, name.find('.')) + kDroppedSuffix;
}

bool isDroppedFileName(const std::string& name) {
  const size_t n = std::strlen(kDroppedSuffix);
  return name.size() > n && name.compare(name.size() - n, n, kDroppedSuffix) == 0;
}

void markBlockDropped(const std::string& dir, uint64_t number) {
  const std::string block = dir + "/" + blockFileName(number);
  // A sealed block has none of these; a block dropped while still being sealed might.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((block + suffix).c_str());
  if (std::rename(block.c_str(), (dir + "/" + droppedFileName(number)).c_str()) != 0 && errno != ENOENT)
    throw failure("mark as dropped", block);
}

void removeDroppedFiles(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (isDroppedFileName(entry.path().filename().string())) fs::remove(entry.path());
}

DroppedFiles::~DroppedFiles() {
  for (const auto& [name, fd] : held_) ::close(fd);
}

int DroppedFiles::openHeld(const std::string& name) {
  auto found = held_.find(name);
  if (found != held_.end()) return found->second;
  const std::string path = dir_ + "/" + name;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;  // removed by another remover
    throw failure("open", path);
  }
  held_[name] = fd;
  return fd;
}

void DroppedFiles::release(const std::string& name) {
  auto found = held_.find(name);
  if (found == held_.end()) return;
  ::close(found->second);
  held_.erase(found);
}

std::vector<std::string> DroppedFiles::list() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    std::string name = entry.path().filename().string();
    if (isDroppedFileName(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool DroppedFiles::removeSlice(uint64_t sliceBytes) {
  const std::vector<std::string> names = list();
  // Files another remover took away meanwhile are let go.
  for (auto it = held_.begin(); it != held_.end();) {
    if (std::binary_search(names.begin(), names.end(), it->first)) {
      ++it;
    } else {
      ::close(it->second);
      it = held_.erase(it);
    }
  }
  for (const std::string& name : names) {
    const std::string path = dir_ + "/" + name;
    const int fd = openHeld(name);
    if (fd < 0 || !lockOutReaders(fd, path)) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw failure("read the size of", path);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > sliceBytes) {
      if (::ftruncate(fd, static_cast<off_t>(size - sliceBytes)) != 0) throw failure("cut", path);
      storeFaultPoint("prune-2");  // a file half cut
      return true;
    }
    // The last slice: emptied and removed, and only then let go (no reader holds it).
    if (::ftruncate(fd, 0) != 0) throw failure("cut", path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw failure("remove", path);
    release(name);
    if (names.size() > 1) storeFaultPoint("prune-2");  // another file still to go
    return names.size() > 1;
  }
  return !names.empty();
}

}  // namespace trelmon::tt
