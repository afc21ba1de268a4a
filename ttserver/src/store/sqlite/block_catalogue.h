// The catalogue of a block store: which blocks the store holds, in order, which one
// takes writes, and what each sealed block covers. A small text file that is only
// ever replaced whole (written beside it, synced, renamed over it), so a reader
// sees the old catalogue or the new one, never half of one.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace trelmon::tt {

// The shape of the store directory this program writes (first line of the catalogue).
// 2: a head holds no random-key index (its writer keeps the FlowIDs in memory; the
// seal makes the keys and a key filter). Shape 1 is read, and written as 2.
constexpr int kBlockStoreShape = 2;

enum class BlockState {
  Head,     // takes writes; holds the sessions' marks
  Sealing,  // rolled over, its read-only copy not yet made (redone after a restart)
  Sealed,   // read-only; never written again
};

struct BlockEntry {
  uint64_t number = 0;         // the file is blockFileName(number)
  BlockState state = BlockState::Head;
  int64_t createdSeconds = 0;  // when the block became the head (wall clock)
  // Known once the block is sealed (zero before):
  uint32_t firstSeconds = 0, lastSeconds = 0;  // the events' times
  uint64_t events = 0, transactions = 0;
};

struct Catalogue {
  int shape = kBlockStoreShape;
  uint64_t nextNumber = 1;
  std::vector<BlockEntry> blocks;  // oldest first; the last one is the head
  BlockEntry& head() { return blocks.back(); }
};

std::string blockFileName(uint64_t number);  // "000042.block"
std::string cataloguePath(const std::string& dir);

// Reads dir's catalogue. Throws std::runtime_error naming what is wrong: missing,
// damaged, or written by a newer program.
Catalogue readCatalogue(const std::string& dir);
// Replaces dir's catalogue with c atomically and durably (written to a file beside
// it, synced, renamed over it, and the directory synced). Throws on failure, leaving
// the catalogue as it was.
void writeCatalogue(const std::string& dir, const Catalogue& c);

// An exclusive lock on a file of dir, held while the object lives (flock). Blocking
// or not, as asked; locked() says whether it was got.
class DirLock {
 public:
  DirLock(const std::string& dir, const char* name, bool wait);
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace trelmon::tt
