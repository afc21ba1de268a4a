// The queue between the connections and the writer thread.
#include "ingest/ingest_queue.h"

#include <iterator>

#include "operations/server_metrics.h"

namespace trelmon::tt {

bool IngestQueue::push(const std::shared_ptr<Connection>& from, std::vector<IncomingEvent>& decoded, size_t bytes) {
  bool readOn = true;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!decoded.empty()) {
      serverMetrics().eventsReceived.fetch_add(decoded.size(), std::memory_order_relaxed);
      groups.push_back(Group{from, decoded.size()});
      if (events.empty()) {
        events.swap(decoded);
      } else {
        events.insert(events.end(), std::make_move_iterator(decoded.begin()), std::make_move_iterator(decoded.end()));
      }
      queuedBytes += bytes;
    }
    if (queuedBytes >= kMaxQueuedBytes && !stopping) {
      paused.push_back(from);
      readOn = false;
    }
  }
  decoded.clear();
  ready.notify_one();
  return readOn;
}

void IngestQueue::pushBadFrame(BadFrame&& bad) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    badFrames.push_back(std::move(bad));
  }
  ready.notify_one();
}

uint64_t IngestQueue::markOf(const SessionId& s) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = marks.find(s);
  return it == marks.end() ? 0 : it->second;
}

void IngestQueue::raiseMarks(const std::map<SessionId, uint64_t>& committed) {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [sid, mark] : committed) {
    uint64_t& known = marks[sid];
    if (mark > known) known = mark;
  }
}

void IngestQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  ready.notify_one();
}

}  // namespace trelmon::tt
