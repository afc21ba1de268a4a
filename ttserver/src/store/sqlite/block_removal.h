// Removing the files of blocks that retention dropped, off the writer's path. A
// dropped block is first taken out of the catalogue (readers stop seeing it at once),
// then its file is renamed to its dropped name: the mark that says it may go, kept
// across a crash. The file is then cut short from its end a slice at a time, so no
// step spends the freeing of a whole block (100 to 300 ms for one of 380 MB on the
// development machine) in one call: a pass stops promptly, and its pauses pace it.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace trelmon::tt {

// How much of a dropped file one removal step frees.
constexpr uint64_t kRemovalSliceBytes = 32ull << 20;

std::string droppedFileName(uint64_t number);  // "000042.dropped"
bool isDroppedFileName(const std::string& name);

// Marks the block file (and SQLite's files beside it) as dropped: the block's file
// takes its dropped name; a missing file is fine (already marked or removed).
void markBlockDropped(const std::string& dir, uint64_t number);

// Removes dir's dropped files a slice at a time. A file that a reader of the block
// is still reading (SQLite's shared lock on it, from any process, this one included)
// is left until the read ends; while it waits, the remover takes the lock that keeps
// new reads out, and holds the file open: closing a file ends every lock this
// process holds on it, SQLite's included.
class DroppedFiles {
 public:
  explicit DroppedFiles(std::string dir) : dir_(std::move(dir)) {}
  ~DroppedFiles();
  DroppedFiles(const DroppedFiles&) = delete;
  DroppedFiles& operator=(const DroppedFiles&) = delete;

  // One step: the first dropped file no reader holds is cut short by up to
  // sliceBytes, or removed once empty. Returns whether any dropped file is left.
  // Throws std::runtime_error when a file cannot be cut or removed.
  bool removeSlice(uint64_t sliceBytes);

 private:
  std::vector<std::string> list() const;  // the dropped files' names, in order
  int openHeld(const std::string& name);  // -1 when it is gone
  void release(const std::string& name);
  std::string dir_;
  std::map<std::string, int> held_;  // by name: open files, with the remover's lock when it got it
};

// Removes every dropped file of dir at once: for a writer's open, before any writes.
void removeDroppedFiles(const std::string& dir);

}  // namespace trelmon::tt
