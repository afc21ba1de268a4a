// The writer thread: batches from the ingest queue into the store, and their ACKs.
#include "ingest/batch_writer.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>

#include "ingest/connection.h"
#include "ingest/throttled_log.h"
#include "operations/server_metrics.h"

namespace trelmon::tt {
namespace {

// A commit takes whole read groups until it holds at least this many events.
constexpr size_t kMaxBatch = 8192;
// Bad frames the store keeps (the newest); the count of all is kept besides.
constexpr uint64_t kKeptBadFrames = 10000;

}  // namespace

void BatchWriter::run() {
  while (take()) {
    // The queue is empty again: the parked connections fill it while this commits.
    for (const auto& c : resumed_) c->resume();
    resumed_.clear();
    recordBadFrames();
    size_t g = 0, start = 0;
    while (g < groups_.size()) {
      // Whole groups, at least kMaxBatch events unless fewer are left.
      size_t gEnd = g, end = start;
      while (gEnd < groups_.size() && end - start < kMaxBatch) end += groups_[gEnd++].count;
      commit(g, gEnd, start, end);
      g = gEnd;
      start = end;
    }
    // Stored (or failed and to be resent): the connections decode into them again.
    queue_.recycle(slice_);
    queue_.recycle(taken_);
    groups_.clear();
  }
}

bool BatchWriter::take() {
  std::unique_lock<std::mutex> lock(queue_.mutex);
  queue_.ready.wait(lock, [&] { return !queue_.empty() || queue_.stopping; });
  if (queue_.empty()) return false;
  taken_.swap(queue_.events);
  groups_.swap(queue_.groups);
  badFrames_.swap(queue_.badFrames);
  resumed_.swap(queue_.paused);
  queue_.queuedBytes = 0;
  return true;
}

void BatchWriter::recordBadFrames() {
  for (const IngestQueue::BadFrame& bad : badFrames_) {
    try {
      if (bad.session)
        store_.recordSessionBadFrame(*bad.session, bad.peer, bad.reason);
      else
        store_.recordBadFrame(bad.peer, bad.reason);
    } catch (const std::exception& e) {
      logLine(std::string("cannot record a bad frame: ") + e.what());
    }
  }
  if (!badFrames_.empty()) {
    try {
      store_.keepNewestBadFrames(kKeptBadFrames);
    } catch (const std::exception& e) {
      logLine(std::string("cannot trim the bad frames: ") + e.what());
    }
  }
  badFrames_.clear();
}

void BatchWriter::commit(size_t first, size_t last, size_t start, size_t end) {
  const bool whole = start == 0 && end == taken_.size();
  if (!whole) {
    slice_.assign(std::make_move_iterator(taken_.begin() + static_cast<std::ptrdiff_t>(start)),
                  std::make_move_iterator(taken_.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  const std::vector<IncomingEvent>& batch = whole ? taken_ : slice_;
  InsertResult result;
  try {
    const auto began = std::chrono::steady_clock::now();
    result = store_.insertBatch(batch);
    ServerMetrics& metrics = serverMetrics();
    metrics.recordCommit(std::chrono::steady_clock::now() - began);
    metrics.eventsStored.fetch_add(result.stored, std::memory_order_relaxed);
    metrics.duplicatesDropped.fetch_add(result.duplicates, std::memory_order_relaxed);
  } catch (const std::exception& e) {
    // Nothing of the batch is kept or acknowledged; the clients resend it.
    logLine(std::string("store failed, closing the batch's connections: ") + e.what());
    failed_ = true;
    for (size_t i = first; i < last; ++i) groups_[i].from->close();
    return;
  }
  // The batch's own sessions and their marks after the commit.
  queue_.raiseMarks(result.marks);
  acknowledge(first, last, batch, result.marks);
}

void BatchWriter::acknowledge(size_t first, size_t last, const std::vector<IncomingEvent>& batch,
                              const std::map<SessionId, uint64_t>& marks) {
  acks_.clear();
  size_t at = 0;
  for (size_t i = first; i < last; ++i) {
    const IngestQueue::Group& group = groups_[i];
    at += group.count;
    auto it = std::find_if(acks_.begin(), acks_.end(), [&](const Ack& a) { return a.connection == group.from.get(); });
    if (it == acks_.end()) {
      acks_.push_back(Ack{group.from.get(), group.from, {}, 0});
      it = acks_.end() - 1;
    }
    it->session = batch[at - 1].session;
    it->count += group.count;
  }
  for (const Ack& a : acks_) {
    auto mark = marks.find(a.session);
    a.keep->acknowledge(mark == marks.end() ? 0 : mark->second, a.count);
  }
  acks_.clear();
}

}  // namespace trelmon::tt
