// The block store's life: opening (and creating or upgrading) the directory, the
// roll of the head, the sealer, retention by whole blocks, the check, and the writes
// that go to the head. Its reads are in block_reads.cpp.
#include "store/sqlite/block_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "store/sqlite/block_files.h"
#include "store/sqlite/block_removal.h"
#include "store/sqlite/block_seal.h"
#include "store/sqlite/block_upgrade.h"
#include "store/sqlite/unindexed_links.h"

namespace trelmon::tt {
namespace fs = std::filesystem;
namespace {

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// The files of a store directory that are the store's own.
bool isStoreFile(const std::string& name) {
  return name == "writer.lock" || name == "catalogue.lock" || name == "catalogue.next" ||
         name.rfind(blockFileName(1), 0) == 0 || isDroppedFileName(name);
}

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return (*end == '\0' && n > 0) ? n : fallback;
}

}  // namespace

BlockStoreOptions blockStoreOptions() {
  BlockStoreOptions o;
  o.blockEvents = envNumber("TTSERVER_BLOCK_EVENTS", o.blockEvents);
  o.blockSeconds = static_cast<uint32_t>(std::min<uint64_t>(envNumber("TTSERVER_BLOCK_SECONDS", o.blockSeconds),
                                                            UINT32_MAX));
  return o;
}

BlockStore::BlockStore(const std::string& dir, StoreAccess access, const BlockStoreOptions& options)
    : dir_(dir), access_(access), options_(options) {
  std::error_code ec;
  if (access == StoreAccess::ReadOnly) {
    if (!fs::exists(dir, ec)) throw std::runtime_error("no store at " + dir + (ec ? ": " + ec.message() : ""));
    refresh();
    return;
  }
  finishOrStartUpgrade(dir);
  if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec)) throw std::runtime_error("cannot make the store directory " + dir);
  writerLock_ = std::make_unique<DirLock>(dir, "writer.lock", false);
  if (!fs::exists(cataloguePath(dir), ec)) {
    if (!writerLock_->locked()) throw std::runtime_error(dir + " is being created by another process");
    // A creation cut short leaves only the store's own files; anything else is not ours.
    for (const auto& entry : fs::directory_iterator(dir))
      if (!isStoreFile(entry.path().filename().string()))
        throw std::runtime_error(dir + " is not a ttserver store (a directory without a catalogue)");
    removeBlockFiles(blockPath(1));
    createHeadBlock(blockPath(1), "");
    Catalogue c;
    c.nextNumber = 2;
    c.blocks.push_back(BlockEntry{1, BlockState::Head, nowSeconds(), 0, 0, 0, 0});
    DirLock lock(dir_, "catalogue.lock", true);
    writeCatalogue(dir_, c);
  }
  refresh();
  if (!writerLock_->locked()) return;  // another process appends; this one maintains
  recover();
  try {
    head_ = openSqliteBlock(blockPath(catalogue_.head().number), StoreAccess::ReadWrite);
  } catch (const std::exception& e) {
    throw std::runtime_error("the head block " + blockFileName(catalogue_.head().number) + " of " + dir_ +
                             " cannot be opened (ttserver check names the damage): " + e.what());
  }
  try {
    headEvents_ = static_cast<uint64_t>(Statement(head_->handle(), "SELECT count(*) FROM events").stepForInteger());
  } catch (const std::exception&) {
    // A damaged head: the start's quick check says so; a server started anyway
    // rolls over to a fresh head at its first batch.
    headEvents_ = options_.blockEvents;
  }
  sealer_ = std::thread([this] { sealerLoop(); });
}

BlockStore::~BlockStore() {
  if (!sealer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  sealWake_.notify_all();
  sealer_.join();
}

std::optional<uint64_t> BlockStore::sizeBytes() {
  std::error_code ec;
  uint64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    std::error_code sizeError;
    const uint64_t n = entry.is_regular_file(sizeError) ? entry.file_size(sizeError) : 0;
    if (!sizeError) bytes += n;
  }
  if (ec) return std::nullopt;
  return bytes;
}

void BlockStore::refresh() {
  struct stat st {};
  if (::stat(cataloguePath(dir_).c_str(), &st) == 0 && st.st_ino == catalogueInode_ &&
      st.st_mtim.tv_sec == catalogueTime_.tv_sec && st.st_mtim.tv_nsec == catalogueTime_.tv_nsec && !blocks_.empty())
    return;
  Catalogue c = readCatalogue(dir_);
  catalogueInode_ = st.st_ino;
  catalogueTime_ = st.st_mtim;
  adopt(c);
}

// Keeps the connections of blocks that are still listed as they were; a block that
// was sealed since is opened again (a connection opened before its seal does not look
// for the key filter the seal added).
void BlockStore::adopt(const Catalogue& c) {
  std::vector<OpenBlock> kept;
  for (const BlockEntry& entry : c.blocks) {
    OpenBlock block;
    block.entry = entry;
    for (OpenBlock& old : blocks_) {
      if (old.entry.number == entry.number && old.entry.state == entry.state) {
        block.db = std::move(old.db);
        block.unreadable = old.unreadable;
      }
    }
    kept.push_back(std::move(block));
  }
  blocks_ = std::move(kept);
  catalogue_ = c;
}

std::vector<SqliteBlock*> BlockStore::readable() {
  refresh();
  std::vector<SqliteBlock*> out;
  for (OpenBlock& block : blocks_) {
    if (head_ && block.entry.state == BlockState::Head) {
      out.push_back(head_.get());
      continue;
    }
    if (!block.db && !block.unreadable) {
      try {
        block.db = openSqliteBlock(blockPath(block.entry.number), StoreAccess::ReadOnly);
      } catch (const std::exception& e) {
        // A damaged sealed block must not hide the others (check names it); the
        // head, or a block still to be sealed, holds the newest events: no answer
        // without them.
        if (block.entry.state != BlockState::Sealed) throw;
        block.unreadable = true;
        std::fprintf(stderr, "ttserver: block %s is left out of reads: %s\n",
                     blockFileName(block.entry.number).c_str(), e.what());
      }
    }
    if (block.db) out.push_back(block.db.get());
  }
  return out;
}

void BlockStore::requireWriter(const char* what) const {
  if (!head_)
    throw std::runtime_error(std::string("cannot ") + what + " " + dir_ +
                             (access_ == StoreAccess::ReadOnly ? ": opened to read only"
                                                               : ": another process writes this store"));
}

SqliteBlock& BlockStore::head() {
  if (head_) return *head_;
  std::vector<SqliteBlock*> blocks = readable();
  if (blocks.empty() || blocks_.back().db.get() != blocks.back())
    throw std::runtime_error("the head block of " + dir_ + " cannot be read");
  return *blocks.back();
}

template <class Change>
void BlockStore::changeCatalogue(Change change) {
  DirLock lock(dir_, "catalogue.lock", true);
  Catalogue c = readCatalogue(dir_);
  change(c);
  writeCatalogue(dir_, c);
}

// After a crash: what an interrupted roll, seal or prune left that no catalogue
// names goes (a block retention took out of the catalogue but had not yet marked,
// and the dropped files it had not yet removed: nothing is written yet, so nothing
// waits behind their freeing); blocks still to be sealed are sealed by the sealer.
void BlockStore::recover() {
  std::set<std::string> listed;
  for (const BlockEntry& b : catalogue_.blocks) listed.insert(blockFileName(b.number));
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    const std::string base = name.substr(0, name.find('-'));
    auto endsWith = [&](const std::string& suffix) {
      return base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    const bool stale = name == "catalogue.next" || endsWith(".sealing") ||
                       (endsWith(".block") && listed.count(base) == 0);
    if (stale) fs::remove(entry.path());
  }
  removeDroppedFiles(dir_);
}

std::map<SessionId, uint64_t> BlockStore::sessionMarks() { return head().sessionMarks(); }

InsertResult BlockStore::insertBatch(const std::vector<IncomingEvent>& events) {
  requireWriter("write to");
  refresh();
  rollIfDue();
  InsertResult result = head_->insertBatch(events);
  headEvents_ += result.stored;
  return result;
}

void BlockStore::recordBadFrame(const std::string& peer, const std::string& reason) {
  requireWriter("write to");
  head_->recordBadFrame(peer, reason);
}

void BlockStore::recordSessionBadFrame(const SessionId& session, const std::string& peer,
                                       const std::string& reason) {
  requireWriter("write to");
  head_->recordSessionBadFrame(session, peer, reason);
}

void BlockStore::keepNewestBadFrames(uint64_t keep) {
  requireWriter("write to");
  head_->keepNewestBadFrames(keep);
}

uint64_t BlockStore::badFrameCount() {
  uint64_t n = 0;
  for (SqliteBlock* block : readable()) n += block->badFrameCount();
  return n;
}

// A batch never straddles two heads: the roll comes before it.
void BlockStore::rollIfDue() {
  if (headEvents_ == 0) return;
  const bool full = headEvents_ >= options_.blockEvents;
  const bool old = nowSeconds() - catalogue_.head().createdSeconds >= static_cast<int64_t>(options_.blockSeconds);
  if (full || old) roll();
}

// The roll: (1) the next head is made with the marks and the last event id of the
// current one, in the transaction that makes its tables; (2) the catalogue names it
// the head and the old one a block to seal, in one rename. Before (2) the old head
// is the head, with every mark; after it the new head is, with the same marks: no
// batch was written between (1) and (2).
void BlockStore::roll() {
  const uint64_t number = catalogue_.nextNumber;
  const uint64_t previous = catalogue_.head().number;
  createHeadBlock(blockPath(number), blockPath(previous));
  storeFaultPoint("roll-2");
  changeCatalogue([&](Catalogue& c) {
    c.head().state = BlockState::Sealing;
    c.blocks.push_back(BlockEntry{number, BlockState::Head, nowSeconds(), 0, 0, 0, 0});
    c.nextNumber = number + 1;
  });
  storeFaultPoint("roll-3");
  head_ = openSqliteBlock(blockPath(number), StoreAccess::ReadWrite);
  headEvents_ = 0;
  refresh();
  // Under the sealer's lock: it holds it from its look at the catalogue to its wait,
  // so the new block to seal cannot slip in between.
  std::lock_guard<std::mutex> lock(mutex_);
  sealWake_.notify_all();
}

void BlockStore::sealerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    std::optional<uint64_t> next;
    try {
      for (const BlockEntry& b : readCatalogue(dir_).blocks)
        if (b.state == BlockState::Sealing) {
          next = b.number;
          break;
        }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ttserver: sealer: %s\n", e.what());
    }
    if (!next) {
      sealWake_.wait(lock);
      continue;
    }
    lock.unlock();
    bool sealed = false;
    try {
      seal(*next);
      sealed = true;
    } catch (const std::exception& e) {
      // A stop interrupts a seal on purpose: the next start finishes it.
      if (stopping_)
        std::fprintf(stderr, "ttserver: the seal of block %s stops with the server; the next start finishes it\n",
                     blockFileName(*next).c_str());
      else
        std::fprintf(stderr, "ttserver: cannot seal block %s (tried again in a minute, or after the next roll): %s\n",
                     blockFileName(*next).c_str(), e.what());
    }
    lock.lock();
    // A seal that failed (a reader holding the block's log, a full disk) is tried
    // again later; what it committed stays and is not done twice.
    if (!sealed && !stopping_) sealWake_.wait_for(lock, std::chrono::minutes(1));
  }
}

void BlockStore::seal(uint64_t number) {
  const SealedStats stats = sealBlock(dir_, blockFileName(number), [this] { return stopping_.load(); });
  changeCatalogue([&](Catalogue& c) {
    for (BlockEntry& b : c.blocks) {
      if (b.number != number || b.state != BlockState::Sealing) continue;
      b.state = BlockState::Sealed;
      b.firstSeconds = stats.firstSeconds;
      b.lastSeconds = stats.lastSeconds;
      b.events = stats.events;
      b.transactions = stats.transactions;
    }
  });
  storeFaultPoint("seal-5");
}

// Retention drops whole sealed blocks whose every event is before the cut. The first
// step takes all of them out of the catalogue in one rename (it never holds the head):
// from then on no read sees them. It marks their files dropped; each later step frees
// one slice of a dropped file, so the pass's pauses between steps leave the disk to
// the writer. Dropped files that an interrupted pass left are removed the same way.
PruneStep BlockStore::pruneStep(uint32_t beforeSeconds, PruneCursor& cursor, uint32_t maxTransactions) {
  (void)maxTransactions;
  if (access_ == StoreAccess::ReadOnly) throw std::runtime_error("cannot prune " + dir_ + ": opened to read only");
  if (!dropped_) dropped_ = std::make_unique<DroppedFiles>(dir_);
  PruneStep step;
  const auto start = std::chrono::steady_clock::now();
  if (cursor.after.empty()) {
    cursor.after = "removing";
    dropBlocks(beforeSeconds, step);
  } else {
    cursor.done = !dropped_->removeSlice(kRemovalSliceBytes);
  }
  step.writeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return step;
}

void BlockStore::dropBlocks(uint32_t beforeSeconds, PruneStep& step) {
  refresh();
  auto droppable = [&](const BlockEntry& b) {
    return b.state == BlockState::Sealed && b.events > 0 && b.lastSeconds < beforeSeconds;
  };
  if (std::none_of(catalogue_.blocks.begin(), catalogue_.blocks.end(), droppable)) return;
  std::vector<BlockEntry> dropped;
  changeCatalogue([&](Catalogue& c) {
    dropped.clear();
    std::vector<BlockEntry> kept;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      if (i + 1 < c.blocks.size() && droppable(c.blocks[i]))
        dropped.push_back(c.blocks[i]);
      else
        kept.push_back(c.blocks[i]);
    }
    c.blocks = std::move(kept);
  });
  storeFaultPoint("prune-1");
  for (const BlockEntry& b : dropped) {
    markBlockDropped(dir_, b.number);
    step.events += b.events;
    step.transactions += b.transactions;
  }
  refresh();
}

// A block that retention dropped while a check went over the blocks is gone, not
// damaged.
bool BlockStore::droppedSince(uint64_t number) const {
  try {
    const Catalogue now = readCatalogue(dir_);
    return std::none_of(now.blocks.begin(), now.blocks.end(), [&](const BlockEntry& b) { return b.number == number; });
  } catch (const std::exception&) {
    return false;  // the catalogue's own damage is reported where it is read
  }
}

CheckReport BlockStore::check() {
  CheckReport report;
  refresh();
  uint64_t transactions = 0, events = 0;
  for (OpenBlock& block : blocks_) {
    const std::string name = blockFileName(block.entry.number);
    try {
      std::unique_ptr<SqliteBlock> db = openSqliteBlock(blockPath(block.entry.number), StoreAccess::ReadOnly);
      CheckReport part = db->check();
      for (const std::string& p : part.problems) report.problems.push_back("block " + name + ": " + p);
      if (part.clean()) {
        transactions += static_cast<uint64_t>(
            Statement(db->handle(), "SELECT count(*) FROM transactions").stepForInteger());
        events += static_cast<uint64_t>(Statement(db->handle(), "SELECT count(*) FROM events").stepForInteger());
      }
    } catch (const std::exception& e) {
      if (droppedSince(block.entry.number)) continue;
      report.problems.push_back("block " + name + ": " + e.what());
    }
  }
  // A transaction with events in two blocks counts in each.
  report.summary = "catalogue ok; " + std::to_string(blocks_.size()) + " blocks, integrity_check ok; " +
                   std::to_string(transactions) + " transactions, " + std::to_string(events) + " events";
  return report;
}

// Opening every block reads its header and layout; the head, where a damaged page
// would take the next writes, also gets SQLite's quick check (bounded by its size).
CheckReport BlockStore::quickCheck() {
  CheckReport report;
  refresh();
  for (OpenBlock& block : blocks_) {
    const std::string name = blockFileName(block.entry.number);
    try {
      std::unique_ptr<SqliteBlock> db = openSqliteBlock(blockPath(block.entry.number), StoreAccess::ReadOnly);
      Statement layout(db->handle(), "SELECT count(*) FROM sqlite_master");
      layout.stepForInteger();
      if (block.entry.state != BlockState::Head) continue;
      Statement quick(db->handle(), "PRAGMA quick_check(10)");
      while (quick.next())
        if (quick.column(0) != "ok") report.problems.push_back("block " + name + ": " + quick.column(0));
    } catch (const std::exception& e) {
      if (droppedSince(block.entry.number)) continue;
      report.problems.push_back("block " + name + ": " + e.what());
    }
  }
  report.summary = "catalogue ok; " + std::to_string(blocks_.size()) + " blocks open; the head passes quick_check";
  return report;
}

std::unique_ptr<Store> openSqliteStore(const std::string& path, StoreAccess access, const BlockStoreOptions& options) {
  std::error_code ec;
  if (access == StoreAccess::ReadOnly && fs::is_regular_file(path, ec)) return openSqliteBlock(path, access);
  return std::make_unique<BlockStore>(path, access, options);
}

std::unique_ptr<Store> openSqliteStore(const std::string& path, StoreAccess access) {
  return openSqliteStore(path, access, blockStoreOptions());
}

}  // namespace trelmon::tt
