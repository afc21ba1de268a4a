// The queue between the connections and the writer thread.
#include "ingest/ingest_queue.h"

#include <algorithm>
#include <iterator>

#include "operations/server_metrics.h"

namespace trelmon::tt {

namespace {

size_t roomOf(const std::string& s) { return s.capacity(); }
size_t roomOf(const ValueList& list) {
  size_t n = list.capacity() * sizeof(Value);
  for (const Value& v : list) n += v.name.capacity() + v.bytes.capacity();
  return n;
}

// The room an event's strings and lists hold, a short string's own buffer included.
size_t roomOf(const IncomingEvent& in) {
  const Event& e = in.event;
  return roomOf(e.transactionId) + roomOf(e.horizontalLinkId) +
         roomOf(e.verticalLinkId) + roomOf(e.transactionData) + roomOf(e.horizontalStitchIds) +
         roomOf(e.verticalStitchIds) + roomOf(e.horizontalContext) + roomOf(e.verticalContext);
}

// Moves the events of from to the end of to, or swaps the vectors when to is empty.
void moveAll(std::vector<IncomingEvent>& from, std::vector<IncomingEvent>& to) {
  if (to.empty()) {
    to.swap(from);
  } else {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
  from.clear();
}

// Frees the events that hold more room than a spare one may.
void dropRoomy(std::vector<IncomingEvent>& events) {
  events.erase(std::remove_if(events.begin(), events.end(),
                              [](const IncomingEvent& in) { return roomOf(in) > kMaxSpareEventBytes; }),
               events.end());
}

}  // namespace

void IngestQueue::keepSpare(std::vector<IncomingEvent>& given) {
  const size_t keep = std::min(given.size(), kMaxSpareEvents - std::min(kMaxSpareEvents, spare.size()));
  if (keep == given.size()) {
    moveAll(given, spare);
  } else {
    spare.insert(spare.end(), std::make_move_iterator(given.begin()),
                 std::make_move_iterator(given.begin() + static_cast<std::ptrdiff_t>(keep)));
  }
}

bool IngestQueue::push(const std::shared_ptr<Connection>& from, std::vector<IncomingEvent>& decoded, size_t bytes,
                       std::vector<IncomingEvent>& unused) {
  bool readOn = true;
  dropRoomy(unused);  // one may have been decoded into and refused
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!unused.empty()) keepSpare(unused);
    if (!decoded.empty()) {
      serverMetrics().eventsReceived.fetch_add(decoded.size(), std::memory_order_relaxed);
      groups.push_back(Group{from, decoded.size()});
      moveAll(decoded, events);
      queuedBytes += bytes;
    }
    if (queuedBytes >= kMaxQueuedBytes && !stopping) {
      paused.push_back(from);
      readOn = false;
    }
  }
  decoded.clear();
  unused.clear();
  ready.notify_one();
  return readOn;
}

void IngestQueue::takeSpare(std::vector<IncomingEvent>& into, size_t n) {
  std::lock_guard<std::mutex> lock(mutex);
  n = std::min(n, spare.size());
  const auto first = spare.end() - static_cast<std::ptrdiff_t>(n);
  into.insert(into.end(), std::make_move_iterator(first), std::make_move_iterator(spare.end()));
  spare.erase(first, spare.end());
}

void IngestQueue::recycle(std::vector<IncomingEvent>& stored) {
  dropRoomy(stored);  // before the lock: only the moves are made under it
  {
    std::lock_guard<std::mutex> lock(mutex);
    keepSpare(stored);
  }
  stored.clear();  // what was not kept is freed outside the lock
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
