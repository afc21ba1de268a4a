// File-system operations.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <sstream>

#include "platform/file_faults.h"
#include "platform/host.h"

namespace trelmon::platform {

namespace fs = std::filesystem;

// The error from create_directories is ignored; the result is whether a directory exists
// afterwards, so an existing directory succeeds and a file in the way fails.
bool make_directories(const std::string& path) {
  std::error_code error;
  fs::create_directories(path, error);
  return is_directory(path);
}

// path must be base itself or lie below it at a '/' boundary: base "/r" accepts "/r/a" but not
// "/ra". base itself is made with the umask's modes.
bool make_owner_only_directories(const std::string& base, const std::string& path) {
  const bool below = path.compare(0, base.size(), base) == 0 &&
                     (path.size() == base.size() || path[base.size()] == '/');
  if (!below || !make_directories(base)) return false;
  // One component at a time, so that each one made gets 0700 whatever the umask.
  size_t at = base.size();
  // For base "/r" and path "/r/a/b", at starts at 2 and the loop makes "/r/a", then "/r/a/b".
  // EEXIST lets an existing component through with the mode it already has.
  while (at < path.size()) {
    size_t next = path.find('/', at + 1);
    if (next == std::string::npos) next = path.size();
    std::string directory = path.substr(0, next);
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
    at = next;
  }
  return is_directory(path);
}

// A path that is already absent counts as removed; symlink_status looks at the entry itself, so a
// dangling link left behind counts as still present.
bool remove_tree(const std::string& path) {
  std::error_code error;
  fs::remove_all(path, error);
  return !error && !fs::exists(fs::symlink_status(path, error));
}

namespace {

// A counted operation that the armed fault makes fail: false with errno set.
bool may_proceed(const char* operation) {
  int error = file_fault_check(operation);
  if (error == 0) return true;
  errno = error;
  return false;
}

bool sync_descriptor(int fd) { return may_proceed("fsync") && ::fsync(fd) == 0; }

}  // namespace

bool rename_file(const std::string& from, const std::string& to) {
  return may_proceed("rename") && std::rename(from.c_str(), to.c_str()) == 0;
}

bool delete_file(const std::string& path) {
  return may_proceed("unlink") && ::unlink(path.c_str()) == 0;
}

bool file_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

// Partial writes are continued, and each write call is a counted operation, including a retry
// after EINTR; a return of 0 fails instead of looping for good.
bool write_all(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    if (!may_proceed("write")) return false;
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

namespace {

// The longest name is 1 + 200 + 5 (".tmp.") + 10 (process id) + 1 + 10 (sequence) = 227 bytes.
constexpr size_t kTemporaryStemMax = 200;  // keeps a temporary's name within 255 bytes

// ".<name>.tmp.": the start of every temporary that a write of <name> makes beside it.
std::string temporaryStem(const std::string& name) {
  // Names that share their first 200 bytes share a stem, so each one's stale temporaries match the
  // other's as well.
  return "." + name.substr(0, kTemporaryStemMax) + ".tmp.";
}

// "a/b" gives "a", "/a" gives "/", and "a" gives ".".
std::string directoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void syncDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Best effort: the rename is done; some file systems cannot sync a directory.
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

// Follows at most 40 links and returns the first path that is not a link or cannot be read. A
// dangling link therefore gives its missing target, and relative targets are joined to the link's
// directory: "/d/l" pointing to "x" gives "/d/x".
std::string resolve_symlinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    // A link's st_size is the length of its target, and 4096 is used when that is 0. The extra
    // byte lets a result that fills the buffer be seen as cut short.
    std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(current.c_str(), &target[0], target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return current;
    target.resize(static_cast<size_t>(n));
    if (target.empty()) return current;
    current = target[0] == '/' ? target : directoryOf(current) + "/" + target;
  }
  return current;
}

bool write_file_atomically(const std::string& path, const std::string& content,
                           NewFileAccess access) {
  // The process id together with this shared counter keeps the temporaries of concurrent writes
  // apart, across threads and across processes.
  static std::atomic<unsigned> sequence{0};
  // A symbolic link stays a link: the file it leads to is replaced.
  std::string target = resolve_symlinks(path);
  std::string directory = directoryOf(target);
  std::string temporary = directory + "/" + temporaryStem(baseName(target)) +
                          std::to_string(process_id()) + "." + std::to_string(sequence++);
  // The temporary is made owner-only when asked, so the content is never readable
  // by others, not even for a moment.
  const mode_t mode = access == NewFileAccess::owner_only ? 0600 : 0666;
  // Because of O_NOFOLLOW, a link already sitting at the temporary's name makes the open fail
  // instead of being written through.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  struct stat old {};
  // An existing target's permission bits carry over to the replacement, even when owner_only was
  // asked; a new file gets 0600 or 0666 less the umask.
  if (::stat(target.c_str(), &old) == 0) (void)::fchmod(fd, old.st_mode & 07777);
  bool ok = write_all(fd, content) && sync_descriptor(fd);
  // errno is captured before close, so the cause of a write or sync failure survives; a close
  // error counts only when everything before it succeeded.
  int failure = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  errno = failure;
  // The rename is a fault point of its own; if it fails, the target keeps its old content and the
  // temporary is removed.
  if (ok) ok = may_proceed("rename") && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    return false;
  }
  // The directory sync makes the rename itself durable, not just the file's content.
  syncDirectory(directory);
  return true;
}

// e.g. ".conf.tmp.4242.7" is removed only when kill(4242, 0) fails with ESRCH; EPERM (a process
// exists) or a process id now used by another live process keeps it.
void remove_stale_temporaries(const std::string& path) {
  std::string target = resolve_symlinks(path);
  std::string directory = directoryOf(target);
  std::string stem = temporaryStem(baseName(target));
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.compare(0, stem.size(), stem) != 0) continue;
    // The writer's process id follows the stem; a live writer keeps its file.
    char* end = nullptr;
    long pid = std::strtol(name.c_str() + stem.size(), &end, 10);
    // Names without digits after the stem, or without a '.' after those digits, were not made by
    // write_file_atomically and are skipped.
    if (end == name.c_str() + stem.size() || *end != '.' || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlink((directory + "/" + name).c_str());
  }
  ::closedir(dir);
}

namespace {

// The file under a stream of open_file_stream.
struct StreamFile {
  // fd is owned here and closed by stream_close; stream is filled in only after fopencookie
  // succeeds.
  int fd;
  FILE* stream;
};

// Maps each open stream to its record so that sync and truncate can find the descriptor; the lock
// covers opens and closes on any thread.
std::mutex stream_files_lock;
std::map<FILE*, StreamFile*> stream_files;

// Reads are not counted; only stream writes pass the fault check.
ssize_t stream_read(void* cookie, char* buffer, size_t size) {
  StreamFile* file = static_cast<StreamFile*>(cookie);
  ssize_t n;
  do n = ::read(file->fd, buffer, size);
  while (n < 0 && errno == EINTR);
  return n;
}

// A fault returns -1 with errno set, which stdio reports as a stream error.
ssize_t stream_write(void* cookie, const char* buffer, size_t size) {
  StreamFile* file = static_cast<StreamFile*>(cookie);
  if (!may_proceed("write")) return -1;
  ssize_t n;
  do n = ::write(file->fd, buffer, size);
  while (n < 0 && errno == EINTR);
  return n;
}

int stream_seek(void* cookie, off64_t* offset, int whence) {
  StreamFile* file = static_cast<StreamFile*>(cookie);
  off_t at = ::lseek(file->fd, static_cast<off_t>(*offset), whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

// The stream is taken out of the map under the lock before its descriptor is closed, so
// stream_descriptor finds it either open or not at all.
int stream_close(void* cookie) {
  StreamFile* file = static_cast<StreamFile*>(cookie);
  {
    std::lock_guard<std::mutex> hold(stream_files_lock);
    stream_files.erase(file->stream);
  }
  int rc = ::close(file->fd);
  delete file;
  return rc;
}

// -1 for a stream that open_file_stream did not make.
int stream_descriptor(FILE* stream) {
  std::lock_guard<std::mutex> hold(stream_files_lock);
  auto it = stream_files.find(stream);
  return it == stream_files.end() ? -1 : it->second->fd;
}

// Only the first letter and any '+' matter: "r+" gives O_RDWR, "w" gives O_WRONLY|O_CREAT|O_TRUNC,
// and "a+" gives O_RDWR|O_CREAT|O_APPEND; any other first letter gives -1.
int open_flags(const std::string& mode) {
  bool plus = mode.find('+') != std::string::npos;
  switch (mode.empty() ? '\0' : mode[0]) {
    case 'r': return plus ? O_RDWR : O_RDONLY;
    case 'w': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default: return -1;
  }
}

}  // namespace

FILE* open_file_stream(const std::string& path, const char* mode) {
  int flags = open_flags(mode != nullptr ? mode : "");
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  StreamFile* file = new StreamFile{fd, nullptr};
  cookie_io_functions_t io{stream_read, stream_write, stream_seek, stream_close};
  FILE* stream = ::fopencookie(file, mode, io);
  // stream_close never runs for a stream that was not made, so the descriptor and record are freed
  // here.
  if (stream == nullptr) {
    int saved = errno;
    ::close(fd);
    delete file;
    errno = saved;
    return nullptr;
  }
  file->stream = stream;
  std::lock_guard<std::mutex> hold(stream_files_lock);
  stream_files[stream] = file;
  return stream;
}

bool sync_file_stream(FILE* stream) {
  int fd = stream_descriptor(stream);
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  // The flush comes first, so buffered data has reached the descriptor before fsync.
  return std::fflush(stream) == 0 && sync_descriptor(fd);
}

bool truncate_file_stream(FILE* stream, long long size) {
  int fd = stream_descriptor(stream);
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  // The flush comes first, so buffered bytes cannot be written after the truncation and extend the
  // file again.
  return std::fflush(stream) == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

// A directory is refused up front with EISDIR. content is changed only on success.
bool read_file(const std::string& path, std::string& content) {
  if (is_directory(path)) {
    errno = EISDIR;
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  content = buffer.str();
  return true;
}

// Only a regular file of at most max_size bytes is read: with max_size 10, a file of 10 bytes is
// accepted, but one that grows to 12 during the read fails.
bool read_regular_file(const std::string& path, size_t max_size, std::string& content) {
  // Non-blocking, so that opening a pipe left in a file's place returns at once.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<unsigned long long>(info.st_size) <= max_size;
  std::string read;
  char buffer[8192];
  // The size is checked again while reading: the file may grow meanwhile.
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || read.size() + static_cast<size_t>(n) > max_size) {
      // A return of 0 is end of file and success; a read error, or going over max_size, fails.
      ok = n == 0;
      break;
    }
    read.append(buffer, static_cast<size_t>(n));
  }
  int saved = errno;
  ::close(fd);
  errno = saved;
  if (ok) content = std::move(read);
  return ok;
}

}  // namespace trelmon::platform
