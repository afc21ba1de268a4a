// The process's published head FlowID maps (see head_flow_index.h).
#include "store/sqlite/head_flow_index.h"

#include <map>

namespace trelmon::tt {
namespace {

// Guards the registry map; each of the three registry functions holds it for its whole lookup or
// change.
std::mutex registryMutex;
std::map<std::string, std::shared_ptr<HeadFlowIndex>>& registry() {
  // Allocated and never freed, so the map outlives static destructors and a call made during exit
  // still finds it.
  static auto* heads = new std::map<std::string, std::shared_ptr<HeadFlowIndex>>;  // lives to the end
  return *heads;
}

}  // namespace

std::optional<int64_t> HeadFlowIndex::find(const std::string& flowId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = txOfFlow_.find(flowId);
  if (it == txOfFlow_.end()) return std::nullopt;
  return it->second;
}

void HeadFlowIndex::add(std::vector<std::pair<std::string, int64_t>>& rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace keeps the first key of a FlowID, so a duplicate leaves the existing entry; the
  // caller's FlowID strings are moved from.
  for (auto& [flow, tx] : rows) txOfFlow_.emplace(std::move(flow), tx);
}

void HeadFlowIndex::addOne(std::string flowId, int64_t tx) {
  std::lock_guard<std::mutex> lock(mutex_);
  txOfFlow_.emplace(std::move(flowId), tx);
}

std::shared_ptr<const HeadFlowIndex> publishedHeadFlows(const std::string& path) {
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = registry().find(path);
  // Shared ownership lets a reader keep the map alive after withdrawHeadFlows erases it.
  return it == registry().end() ? nullptr : it->second;
}

void publishHeadFlows(const std::string& path, std::shared_ptr<HeadFlowIndex> flows) {
  std::lock_guard<std::mutex> lock(registryMutex);
  // A second publish for the same path replaces the earlier map.
  registry()[path] = std::move(flows);
}

void withdrawHeadFlows(const std::string& path) {
  std::lock_guard<std::mutex> lock(registryMutex);
  registry().erase(path);
}

}  // namespace trelmon::tt
