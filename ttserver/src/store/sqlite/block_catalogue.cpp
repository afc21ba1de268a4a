// The catalogue file: one line for the shape, one for the next block number, one per
// block ("block NUMBER STATE CREATED FIRST LAST EVENTS TRANSACTIONS"), and "end" so a
// cut file is never taken for a shorter catalogue.
#include "store/sqlite/block_catalogue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "store/sqlite/block_files.h"

namespace trelmon::tt {
namespace {

// First word of the header; readCatalogue refuses any file whose first word differs.
const char* const kMagic = "ttserver-block-store";

const char* stateName(BlockState s) {
  switch (s) {
    case BlockState::Head: return "head";
    case BlockState::Sealing: return "sealing";
    case BlockState::Sealed: return "sealed";
  }
  return "?";
}

// Inverse of stateName; on an unknown word it returns false and leaves out as it was.
bool stateOf(const std::string& name, BlockState& out) {
  if (name == "head") out = BlockState::Head;
  else if (name == "sealing") out = BlockState::Sealing;
  else if (name == "sealed") out = BlockState::Sealed;
  else return false;
  return true;
}

}  // namespace

std::string blockFileName(uint64_t number) {
  char name[32];
  // Zero-padded to at least six digits, so 42 gives "000042.block"; a number above 999999 simply
  // gets more digits.
  std::snprintf(name, sizeof name, "%06llu.block", static_cast<unsigned long long>(number));
  return name;
}

std::string cataloguePath(const std::string& dir) { return dir + "/catalogue"; }

Catalogue readCatalogue(const std::string& dir) {
  std::ifstream in(cataloguePath(dir));
  if (!in) throw std::runtime_error(dir + " is not a ttserver store (it has no catalogue)");
  auto damaged = [&](const std::string& why) {
    return std::runtime_error("the catalogue of " + dir + " is damaged: " + why);
  };
  Catalogue c;
  std::string magic;
  // Older shapes are accepted and read as they are; only a shape above kBlockStoreShape is
  // refused.
  if (!(in >> magic >> c.shape) || magic != kMagic) throw damaged("no header");
  if (c.shape > kBlockStoreShape)
    throw std::runtime_error(dir + " has the store shape " + std::to_string(c.shape) +
                             ", newer than this program's " + std::to_string(kBlockStoreShape));
  std::string word;
  if (!(in >> word >> c.nextNumber) || word != "next") throw damaged("no next block number");
  bool ended = false;
  while (in >> word) {
    if (word == "end") {
      ended = true;
      break;
    }
    BlockEntry b;
    std::string state;
    if (word != "block" || !(in >> b.number >> state >> b.createdSeconds >> b.firstSeconds >> b.lastSeconds >>
                             b.events >> b.transactions) ||
        !stateOf(state, b.state) || b.number >= c.nextNumber ||
        (!c.blocks.empty() && b.number <= c.blocks.back().number))
      throw damaged("bad block line");
    c.blocks.push_back(b);
  }
  // A file that stops before "end" is refused, even if every line it holds parses.
  if (!ended) throw damaged("cut short");
  // The head must be the last block and the only one: the loop below checks all blocks before it.
  if (c.blocks.empty() || c.blocks.back().state != BlockState::Head) throw damaged("no head block");
  for (size_t i = 0; i + 1 < c.blocks.size(); ++i)
    if (c.blocks[i].state == BlockState::Head) throw damaged("two head blocks");
  return c;
}

void writeCatalogue(const std::string& dir, const Catalogue& c) {
  std::ostringstream out;
  // A store of shape 1 becomes shape 2 at its first change: its blocks are read as
  // they are; only heads made from now on lack the random keys.
  out << kMagic << ' ' << kBlockStoreShape << "\nnext " << c.nextNumber << '\n';
  for (const BlockEntry& b : c.blocks)
    out << "block " << b.number << ' ' << stateName(b.state) << ' ' << b.createdSeconds << ' ' << b.firstSeconds
        << ' ' << b.lastSeconds << ' ' << b.events << ' ' << b.transactions << '\n';
  out << "end\n";
  const std::string text = out.str();
  // The text goes to a ".next" file first, is synced, and only then renamed over the catalogue, so
  // a crash leaves either the old or the new file.
  const std::string path = cataloguePath(dir), next = path + ".next";
  {
    std::FILE* f = std::fopen(next.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + next + ": " + std::strerror(errno));
    // fclose is checked as well, because buffered bytes may fail to reach the file only when it is
    // closed.
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) throw std::runtime_error("cannot write " + next);
  }
  syncFile(next);
  if (std::rename(next.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot replace " + path + ": " + std::strerror(errno));
  // Syncing the directory makes the rename itself survive a crash.
  syncDirectory(dir);
}

DirLock::DirLock(const std::string& dir, const char* name, bool wait) {
  const std::string path = dir + "/" + name;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  // A lock that is not got, for example a busy one when not waiting, does not throw: fd_ is closed
  // and set to -1, so locked() reports false.
  if (::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Closing the descriptor also releases the flock.
DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace trelmon::tt
