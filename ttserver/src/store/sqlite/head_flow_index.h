// The head's FlowID to transaction key map, shared in the process. The head has no
// FlowID index (each new transaction would write to a random page of it); its writer
// keeps the map in memory instead, and readers in the same process (the viewer) find a
// transaction of the head through it rather than by scanning the head's rows.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trelmon::tt {

class HeadFlowIndex {
 public:
  // The key of flowId's row, if the head has committed one.
  std::optional<int64_t> find(const std::string& flowId) const;
  // Rows just committed.
  void add(std::vector<std::pair<std::string, int64_t>>& rows);
  void addOne(std::string flowId, int64_t tx);

  // Grows when a batch adds to a transaction that had ended: a reader that counted
  // it whole (the head's summary) counts again when this has changed.
  void noteEndedChanged() { endedChanged_.fetch_add(1, std::memory_order_release); }
  uint64_t endedChanged() const { return endedChanged_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> endedChanged_{0};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, int64_t> txOfFlow_;
};

// The map of the head file at path while its writer in this process publishes one;
// null otherwise (another process writes it, or it is no longer a head).
std::shared_ptr<const HeadFlowIndex> publishedHeadFlows(const std::string& path);
// The writer's side: publish its map (complete up to its last commit) and withdraw it.
void publishHeadFlows(const std::string& path, std::shared_ptr<HeadFlowIndex> flows);
void withdrawHeadFlows(const std::string& path);

}  // namespace trelmon::tt
