// The shared sequence: a file under the platform root holds the first number no
// process has reserved yet. A process reserves a block of numbers under an exclusive
// lock of that file and writes the new mark before it hands out any of them, so a
// number is never handed out twice, also after a process is killed (its unused
// numbers are simply skipped). Within a process each thread takes a small chunk of
// the block at a time, so that broker threads drawing numbers for every message do
// not queue for one mutex.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/root.h"
#include "sequence/shared_sequence.h"

namespace {

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kThreadChunk = 64;
constexpr const char* kDirectory = "/shared";
constexpr const char* kFile = "/shared/QAVOCommonShared.seq";

// Guards the fields below; the file lock orders processes.
std::mutex gMutex;
int gFd = -1;
uint64_t gNext = 0;   // next number of this process's block
uint64_t gLimit = 0;  // first number past the block
// Bumped by a dispose: chunks taken before it are not used any more.
std::atomic<uint64_t> gGeneration{1};

// The calling thread's chunk of the block. Plain data: nothing runs at the
// thread's end, and a library loaded again starts with chunks of generation 0.
struct ThreadChunk {
  uint64_t next = 0;
  uint64_t limit = 0;
  uint64_t generation = 0;
};
thread_local ThreadChunk tChunk;

// The sequence's directory and file are made readable only by their owner (the
// broker's user), like the rest of the machine-wide state under the root. A
// directory or file that exists keeps its mode.
bool openFile() {
  if (gFd >= 0) return true;
  std::string root = trelmon::platform::root_directory();
  ::mkdir(root.c_str(), 0755);
  std::string dir = root + kDirectory;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  gFd = ::open((root + kFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return gFd >= 0;
}

bool readMark(uint64_t& mark) {
  unsigned char b[8];
  ssize_t n = ::pread(gFd, b, sizeof b, 0);
  if (n == 0) {
    mark = 1;  // a new sequence starts at 1
    return true;
  }
  if (n != static_cast<ssize_t>(sizeof b)) return false;
  mark = 0;
  for (int i = 7; i >= 0; --i) mark = (mark << 8) | b[i];
  return mark != 0;
}

bool writeMark(uint64_t mark) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(mark >> (8 * i));
  return ::pwrite(gFd, b, sizeof b, 0) == static_cast<ssize_t>(sizeof b);
}

// Takes the next block for this process; false when the file cannot serve one.
bool reserveBlock() {
  if (!openFile()) return false;
  while (::flock(gFd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  uint64_t mark = 0;
  bool ok = readMark(mark) && mark <= UINT64_MAX - kBlock && writeMark(mark + kBlock);
  ::flock(gFd, LOCK_UN);
  if (!ok) return false;
  gNext = mark;
  gLimit = mark + kBlock;
  return true;
}

}  // namespace

extern "C" {

QAVOCOMMON_API uint64_t QAVOCommon_IncrementSharedSeqNo(void) {
  ThreadChunk& chunk = tChunk;
  if (chunk.next < chunk.limit && chunk.generation == gGeneration.load(std::memory_order_acquire)) {
    return chunk.next++;
  }
  try {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gNext == gLimit && !reserveBlock()) return 0;
    const uint64_t taken = gLimit - gNext < kThreadChunk ? gLimit - gNext : kThreadChunk;
    chunk.next = gNext;
    chunk.limit = gNext + taken;
    chunk.generation = gGeneration.load(std::memory_order_relaxed);
    gNext += taken;
    return chunk.next++;
  } catch (...) {
    return 0;
  }
}

QAVOCOMMON_API void QAVOCommon_DisposeSharedSeqNoKey(void) {
  try {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gFd >= 0) ::close(gFd);
    gFd = -1;
    gNext = gLimit = 0;  // the rest of the block is never handed out
    gGeneration.fetch_add(1, std::memory_order_release);  // nor the threads' chunks
  } catch (...) {
  }
}

}  // extern "C"
