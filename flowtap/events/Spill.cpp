// The event writer's writes to the spool, and the drops when the spool cannot take them.
#include "events/Spill.h"

#include "events/Spool.h"
#include "events/SpoolRecord.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

const char kLabel[] = "TTEventWriter::run";
// Bytes written to the spool at a time.
constexpr size_t kBlock = 1 << 20;

}  // namespace

Spill::Spill(Spool* spool, EventBatcher& batcher, WriterCounts& counts)
    : spool_(spool), batcher_(batcher), counts_(counts) {}

void Spill::write(Batch& batch, EventBatcher::Overflows& overflows) {
  size_t from = 0;
  for (EventBatcher::Overflow& overflow : overflows) {
    writeEvents(batch, from, overflow.after, false);
    from = overflow.after;
    writeOverflow(overflow);
  }
  writeEvents(batch, from, batch.size(), false);
  batch.clear();
  overflows.clear();
}

void Spill::writeOverflow(EventBatcher::Overflow& overflow) {
  const bool written = spool_ != nullptr && append(overflow.bytes, overflow.events, false);
  batcher_.releaseOverflow(overflow.bytes.size());
  if (!written) {
    counts_.drop(overflow.events, kLabel, spool_ != nullptr ? "the spool could not take them" : "there is no spool");
  }
  std::string().swap(overflow.bytes);
}

void Spill::writeEvents(Batch& events, size_t from, size_t to, bool front) {
  if (from >= to) return;
  const size_t count = to - from;
  if (spool_ == nullptr) {
    // Only at stop: without a spool, events stay in memory until then.
    counts_.dropped.fetch_add(count, std::memory_order_relaxed);
    Logger::error(kLabel, "%zu queued events dropped at stop", count);
    for (size_t i = from; i < to; ++i) events[i].reset();
    batcher_.release(count);
    return;
  }
  std::string block;
  block.reserve(kBlock + 4096);
  size_t inBlock = 0;
  size_t lost = 0;
  auto flush = [&] {
    if (inBlock == 0) return;
    if (!append(block, inBlock, front)) lost += inBlock;
    block.clear();
    inBlock = 0;
  };
  EventRecord record;
  for (size_t i = from; i < to; ++i) {
    if (!events[i]) continue;
    events[i]->fillRecord(&record);
    if (appendSpoolRecord(record, block)) {
      ++inBlock;
    } else {
      ++lost;
    }
    events[i].reset();  // freed while its memory is still in the cache
    if (block.size() >= kBlock) flush();
  }
  flush();
  batcher_.release(count);
  if (lost > 0) counts_.drop(lost, kLabel, "the spool could not take them");
}

bool Spill::append(const std::string& block, size_t events, bool front) {
  if (hook_) hook_();
  if (spool_->append(block, front)) {
    counts_.spooled.fetch_add(events, std::memory_order_relaxed);
    batcher_.allowOverflow(true);
    if (fullLogged_) {
      fullLogged_ = false;
      Logger::error(kLabel, "Spool has room again");
    }
    return true;
  }
  // Events at the bound are dropped by the broker threads until the spool has room.
  batcher_.allowOverflow(false);
  if (!fullLogged_) {
    fullLogged_ = true;
    Logger::error(kLabel, "Spool full or not writable (%s); events are dropped", spool_->error().c_str());
  }
  return false;
}

}  // namespace trelmon::domains::mb::userexit
