// The event writer's delivery thread: the spool first, then the backlog in memory.
#include "events/Delivery.h"

#include <algorithm>

#include "events/Backlog.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

namespace {

const char kRunLabel[] = "TTEventWriter::run";
// Events taken from memory at a time: what the delivery holds where the writer's
// thread cannot move it to the spool.
constexpr size_t kInFlight = 256;
// Bytes read from the spool at a time.
constexpr size_t kSpoolBlock = 1 << 20;

unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

Delivery::Delivery(EventExporter& exporter, Spool* spool, Backlog& backlog, WriterCounts& counts)
    : exporter_(exporter), spool_(spool), backlog_(backlog), counts_(counts) {}

void Delivery::pause() {
  // Stopping, a server that refuses or cannot be reached gets no further try: each
  // may hold the delivery for the library's connection timeout, past the stop's end.
  if (backlog_.stopping()) {
    ending_ = true;
    return;
  }
  backlog_.waitForWork(true);
}

void Delivery::run() {
  for (;;) {
    if (!exporter_.connected()) {
      exporter_.initTT();
      if (!exporter_.connected()) {
        if (backlog_.mayEnd()) return;
        pause();
        if (ending_) return;
        continue;
      }
    }
    const bool progressed = fromSpool() || fromMemory();
    if (ending_ || backlog_.mayEnd()) return;
    if (!progressed) backlog_.waitForWork(false);
  }
}

bool Delivery::fromSpool() {
  if (backlog_.inFlight() || spool_ == nullptr) return false;
  Spool::Chunk chunk;
  if (!spool_->read(chunk, kSpoolBlock)) return false;
  if (chunk.identified && EventExporter::canResend()) {
    // A resend may wait for a silent server longer than a stop may last: stopping,
    // one starts only after one answered in less time than is left; otherwise the
    // spool (with memory behind it) is left to the next start. True, so that nothing
    // is taken from memory past the spool.
    if (backlog_.stopping() && !(lastResendAnswered_ && lastResendTook_ < backlog_.timeLeft())) {
      spool_->consume(0);
      ending_ = true;
      return true;
    }
    if (resendChunk(chunk)) return true;
  }
  SpooledEvent event;
  size_t done = 0;
  bool refused = false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.bytes.data());
  for (const auto& payload : chunk.payloads) {
    if (backlog_.mayEnd()) break;
    if (!event.decode(bytes + payload.first, payload.second)) {
      ++done;
      counts_.drop(1, kRunLabel, "a spool record could not be read back");
      continue;
    }
    const EventExporter::Result result = exporter_.deliver(event.record(), kRunLabel);
    if (result == EventExporter::Result::kRefused) {
      refused = true;
      break;
    }
    ++done;
    if (result == EventExporter::Result::kAccepted) {
      (chunk.fromEarlierRun ? counts_.resent : counts_.unspooled).fetch_add(1, std::memory_order_relaxed);
      if (!chunk.fromEarlierRun) counts_.delivered.fetch_add(1, std::memory_order_relaxed);
    } else if (result == EventExporter::Result::kUndeliverable) {
      counts_.drop(1, kRunLabel, "refused by EVSINK on a new connection");
    } else {
      counts_.dropped.fetch_add(1, std::memory_order_relaxed);  // the failure is logged
      if (!chunk.fromEarlierRun) counts_.unspooled.fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  spool_->consume(done);
  if (refused) pause();
  return true;
}

bool Delivery::resendChunk(const Spool::Chunk& chunk) {
  const size_t count = chunk.payloads.size();
  if (resendEvents_.size() < count) resendEvents_.resize(count);
  resendRecords_.clear();
  const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.bytes.data());
  for (size_t i = 0; i < count; ++i) {
    // The spool checked that each payload decodes; one that does not now goes the
    // way of events without an identity, which drops it at ERROR.
    if (!resendEvents_[i].decode(bytes + chunk.payloads[i].first, chunk.payloads[i].second)) return false;
    resendRecords_.push_back(resendEvents_[i].record());
  }
  uint64_t stored = 0;
  bool gap = false;
  const auto began = std::chrono::steady_clock::now();
  const EventExporter::Result result =
      exporter_.resend(chunk.session.data(), chunk.firstSeq, resendRecords_.data(), static_cast<uint32_t>(count),
                       &stored, &gap, kRunLabel);
  lastResendTook_ = std::chrono::steady_clock::now() - began;
  lastResendAnswered_ = result == EventExporter::Result::kAccepted || gap;
  if (result == EventExporter::Result::kUndeliverable) return false;  // a record too large: one by one
  if (gap) {
    // The server lacks records that an earlier delivery took as done (a store that
    // lost them): they go again, from the first it lacks.
    Logger::warn(kRunLabel, "The tracking server lacks spooled events up to %llu of a spool segment; "
                 "they are sent again", ull(chunk.firstSeq - 1));
    spool_->rewind(stored + 1);
    return true;
  }
  // What the server stored, from the first record on, is done, also after a failure.
  const uint64_t last = chunk.firstSeq + count - 1;
  const size_t done = stored >= chunk.firstSeq ? static_cast<size_t>(std::min(stored, last) - chunk.firstSeq + 1) : 0;
  (chunk.fromEarlierRun ? counts_.resent : counts_.unspooled).fetch_add(done, std::memory_order_relaxed);
  if (!chunk.fromEarlierRun) counts_.delivered.fetch_add(done, std::memory_order_relaxed);
  spool_->consume(done);
  if (result != EventExporter::Result::kAccepted) pause();
  return true;
}

bool Delivery::fromMemory() {
  Backlog::Batch& events = backlog_.take(kInFlight);
  if (events.empty()) return false;
  size_t done = 0;
  bool refused = false;
  for (; done < events.size(); ++done) {
    if (backlog_.mayEnd()) break;
    EventBatcher::EventPtr& event = events[done];
    if (!event) {
      Logger::warn(kRunLabel, "Null event object detected");
      continue;
    }
    const EventExporter::Result result = exporter_.deliver(*event, kRunLabel);
    if (result == EventExporter::Result::kRefused) {
      refused = true;
      break;
    }
    if (result == EventExporter::Result::kAccepted) {
      counts_.delivered.fetch_add(1, std::memory_order_relaxed);
      event.reset();  // freed while its memory is still in the cache
    } else if (result == EventExporter::Result::kUndeliverable) {
      counts_.drop(1, kRunLabel, "refused by EVSINK on a new connection");
    } else {
      counts_.dropped.fetch_add(1, std::memory_order_relaxed);  // the failure is logged
      ++done;
      break;
    }
  }
  backlog_.consume(done);
  if (refused) pause();
  return true;
}

}  // namespace trelmon::domains::mb::userexit
