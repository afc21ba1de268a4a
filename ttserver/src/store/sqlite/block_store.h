// The embedded store as a directory of blocks (STORE.md): a head block that takes
// writes, sealed read-only blocks, and the catalogue that lists them. Writes go to
// the head; reads fan out over every block and merge what belongs to one
// transaction; retention drops whole sealed blocks.
#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "store/sqlite/block_catalogue.h"
#include "store/sqlite/sqlite_block.h"
#include "ttstore/store.h"

namespace trelmon::tt {

struct BlockSummary;  // block_summary.h
class HeadSummary;
class UnindexedLinks;  // unindexed_links.h
struct EarlierBlock;  // late_rows.h
class DroppedFiles;  // block_removal.h

// One block as a store instance uses it: its catalogue entry, and its connection
// once opened.
struct OpenBlock {
  BlockEntry entry;
  std::unique_ptr<SqliteBlock> db;
  bool unreadable = false;  // failed to open; left out of reads (said once on stderr)
};

class BlockStore final : public Store {
 public:
  BlockStore(const std::string& dir, StoreAccess access, const BlockStoreOptions& options);
  ~BlockStore() override;

  std::string describe() const override { return "sqlite:" + dir_; }
  std::optional<uint64_t> sizeBytes() override;
  std::optional<StoreFigures> figures() override;

  std::map<SessionId, uint64_t> sessionMarks() override;
  InsertResult insertBatch(const std::vector<IncomingEvent>& events) override;
  void recordBadFrame(const std::string& peer, const std::string& reason) override;
  void recordSessionBadFrame(const SessionId& session, const std::string& peer, const std::string& reason) override;

  std::vector<TransactionSummary> listTransactions(const QueryFilter& filter) override;
  std::optional<Transaction> transaction(const std::string& flowId) override;
  std::vector<Link> links(const QueryFilter& filter) override;
  TransactionPage findTransactions(const TransactionQuery& query) override;
  void forEachEvent(const EventFilter& filter, const EventSink& each) override;
  void eachTransaction(const std::optional<std::string>& flowName,
                       const std::function<void(const TransactionSummary&)>& each) override;
  uint64_t badFrameCount() override;
  FlowDigests flowDigests(const std::optional<std::string>& flowName, size_t maxNames) override;

  CheckReport check() override;
  PruneStep pruneStep(uint32_t beforeSeconds, PruneCursor& cursor, uint32_t maxTransactions) override;
  CheckReport quickCheck() override;
  void backupTo(const std::string& dest) override;
  void keepNewestBadFrames(uint64_t keep) override;

 private:
  std::string blockPath(uint64_t number) const { return dir_ + "/" + blockFileName(number); }
  // Re-reads the catalogue when another process (or the sealer) replaced it.
  void refresh();
  void adopt(const Catalogue& c);
  // The blocks to read, oldest first, each opened on first use.
  std::vector<SqliteBlock*> readable();
  SqliteBlock& head();
  // The reads' view (block_reads.cpp): each readable block with its entry, oldest
  // first, and each one's summary (the head's computed when asked, the others' read
  // or computed once and kept in summaries_).
  struct ReadableBlock {
    BlockEntry entry;
    SqliteBlock* db;
  };
  std::vector<ReadableBlock> readableBlocks();
  std::vector<Link> flowLinks(const QueryFilter& filter);
  std::vector<std::shared_ptr<const BlockSummary>> blockSummaries(const std::vector<ReadableBlock>& blocks);
  // The rows of the blocks before the head that the head's edges take (late_rows.h).
  std::map<uint64_t, std::set<std::string>> headTaken(uint64_t head, const std::vector<EarlierBlock>& earlier,
                                                      const std::set<std::string>& fresh);
  void requireWriter(const char* what) const;
  // Catalogue changes: under the directory's catalogue lock, on what is on disk.
  template <class Change>
  void changeCatalogue(Change change);
  void recover();
  void rollIfDue();
  void roll();
  void sealerLoop();
  // Takes the sealed blocks wholly before the cut out of the catalogue and marks
  // their files dropped, counting them in step.
  void dropBlocks(uint32_t beforeSeconds, PruneStep& step);
  bool droppedSince(uint64_t number) const;  // no longer in the catalogue on disk
  void seal(uint64_t number);

  std::string dir_;
  StoreAccess access_;
  BlockStoreOptions options_;
  std::unique_ptr<DirLock> writerLock_;  // held by the one instance that appends
  std::mutex mutex_;                     // guards catalogue_ and blocks_ against the sealer
  Catalogue catalogue_;
  struct timespec catalogueTime_ {};
  ino_t catalogueInode_ = 0;
  std::vector<OpenBlock> blocks_;
  std::map<uint64_t, std::shared_ptr<const BlockSummary>> summaries_;  // by block number; never the head's
  std::shared_ptr<HeadSummary> headSummary_;  // the head's, kept up to date when asked
  // By block number, the maps of the links of the blocks without a link index.
  std::map<uint64_t, std::unique_ptr<UnindexedLinks>> unindexedLinks_;
  // A block's summary with the rows later blocks take made edges, kept while the same
  // rows are taken from the same summary.
  struct TakenSummary {
    std::set<std::string> rows;
    std::shared_ptr<const BlockSummary> from, summary;
  };
  std::map<uint64_t, TakenSummary> takenSummaries_;  // by block number
  // Of the head's new edges: the blocks before it that hold a row of each.
  std::map<std::string, std::vector<uint64_t>> headHolders_;
  uint64_t headHoldersBlock_ = 0;
  std::unique_ptr<SqliteBlock> head_;  // the writer's connection to the head
  std::unique_ptr<DroppedFiles> dropped_;  // retention's removal of dropped blocks' files
  uint64_t headEvents_ = 0;
  // The sealer: one thread that seals rolled-over blocks off the ingest path.
  std::condition_variable sealWake_;
  std::atomic<bool> stopping_{false};
  std::thread sealer_;
};

}  // namespace trelmon::tt
