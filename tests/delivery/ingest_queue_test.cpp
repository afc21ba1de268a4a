// The queue's spare events: what the writer gives back is kept for the connections to
// decode into again, within its bounds, and none is lost or handed out twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/ingest_queue.h"

using trelmon::tt::IncomingEvent;
using trelmon::tt::IngestQueue;
using trelmon::tt::kMaxSpareEventBytes;
using trelmon::tt::kMaxSpareEvents;

namespace {

IncomingEvent eventWithValue(size_t bytes) {
  IncomingEvent in;
  in.event.transactionData = {{"Payload", std::string(bytes, 'p')}};
  return in;
}

}  // namespace

TEST(IngestQueue, KeepsOnlySpareEventsWithLittleRoom) {
  struct Case {
    const char* what;
    size_t valueBytes;
    bool kept;
  };
  const Case cases[] = {
      {"a short value", 100, true},
      {"a value near the bound", kMaxSpareEventBytes / 2, true},
      {"a value over the bound", kMaxSpareEventBytes + 1, false},
      {"a frame's worth of room", 60000, false},
  };
  for (const Case& c : cases) {
    IngestQueue queue;
    std::vector<IncomingEvent> stored;
    stored.push_back(eventWithValue(c.valueBytes));
    queue.recycle(stored);
    EXPECT_TRUE(stored.empty()) << c.what;
    EXPECT_EQ(queue.spare.size(), c.kept ? 1u : 0u) << c.what;
  }
}

TEST(IngestQueue, SpareEventsStayWithinTheirCount) {
  IngestQueue queue;
  std::vector<IncomingEvent> stored(kMaxSpareEvents - 10);
  queue.recycle(stored);
  stored.resize(100);
  queue.recycle(stored);
  EXPECT_EQ(queue.spare.size(), kMaxSpareEvents);
  EXPECT_TRUE(stored.empty());
}

TEST(IngestQueue, SpareEventsTakenAndUnusedComeBack) {
  IngestQueue queue;
  std::vector<IncomingEvent> stored;
  for (int i = 0; i < 5; ++i) stored.push_back(eventWithValue(50));
  queue.recycle(stored);

  std::vector<IncomingEvent> taken;
  queue.takeSpare(taken, 3);
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_EQ(queue.spare.size(), 2u);
  queue.takeSpare(taken, 10);  // only what there is
  EXPECT_EQ(taken.size(), 5u);
  EXPECT_TRUE(queue.spare.empty());
  EXPECT_EQ(taken.back().event.transactionData.at(0).bytes, std::string(50, 'p'));

  // A read that decoded one event and left four spares unused: the event is queued,
  // the spares go back.
  std::vector<IncomingEvent> decoded;
  decoded.push_back(std::move(taken.back()));
  taken.pop_back();
  // One spare was decoded into from a long frame and then refused: it is freed.
  taken.push_back(eventWithValue(kMaxSpareEventBytes + 1));
  EXPECT_TRUE(queue.push(nullptr, decoded, 100, taken));
  EXPECT_EQ(queue.events.size(), 1u);
  EXPECT_EQ(queue.spare.size(), 4u);
  EXPECT_TRUE(decoded.empty());
  EXPECT_TRUE(taken.empty());
}
