// The writer's spool against the recording fake of the tracking library: overload
// past the memory bound, a stop while the server is away and the next start, and
// damaged spool files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/SpoolRecord.h"
#include "events/Spool.h"
#include "events_fixture.h"
#include "recordlog/record_log.h"
#include "writer_helpers.h"

namespace trelmon::testing {
namespace {

namespace fs = std::filesystem;

class SpoolTest : public EventsTest {
 protected:
  void SetUp() override {
    EventsTest::SetUp();
    setLevel(ut::LogLevel::Warn);
    spoolDir_ = root_.path() + "/spool";
  }

  Settings spooling(uint32_t queueLimit, uint64_t spoolLimit = 1ull << 30) {
    Settings settings = writerSettings(1, queueLimit);
    settings.spoolDir = spoolDir_;
    settings.spoolLimit = spoolLimit;
    return settings;
  }

  std::vector<std::string> segments() const {
    std::vector<std::string> files;
    if (!fs::exists(spoolDir_)) return files;
    for (const auto& entry : fs::directory_iterator(spoolDir_)) {
      if (entry.path().extension() == ".spool") files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  // A writer that cannot reach the server takes events first to last and stops:
  // they all go to the spool.
  void spoolWhileServerAway(FakeEvsink& fake, int first, int last) {
    fake.initFailures = 1000000;
    RunningWriter running(spooling(200000));
    running.start();
    for (int i = first; i <= last; ++i) running.writer->send(numbered(i));
    running.stopAndJoin();
    EXPECT_EQ(running.writer->spooledEvents(), static_cast<uint64_t>(last - first + 1));
    EXPECT_EQ(running.writer->droppedEvents(), 0u);
    fake.reset();
  }

  std::string spoolDir_;
};

// Producers send in bursts and wait for room, as broker threads would meet the
// bound only when the spool could not keep up: with a slow server the events pass
// through the spool, and every one arrives once, each thread's in order.
TEST_F(SpoolTest, OverloadGoesThroughTheSpoolAndLosesNothing) {
  FakeEvsink& fake = loadFake();
  fake.trackDelay = std::chrono::milliseconds(1);
  constexpr size_t kLimit = 1000;
  constexpr int kThreads = 2, kEach = 1500, kBurst = 150;
  auto running = std::make_unique<RunningWriter>(spooling(kLimit));
  running->start();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&running, t] {
      for (int i = 0; i < kEach; i += kBurst) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (running->writer->queuedEvents() > kLimit - kThreads * kBurst - 100 &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
        for (int j = i; j < i + kBurst; ++j) running->writer->send(numbered(t * kEach + j));
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() == size_t{kThreads * kEach}; },
                           std::chrono::seconds(120)));
  running->stopAndJoin();
  EXPECT_GT(running->writer->spooledEvents(), 0u) << "the spool was never used";
  EXPECT_EQ(running->writer->droppedEvents(), 0u);
  running.reset();  // the writer closes its spool
  std::vector<int> last(kThreads, -1);
  std::vector<int> seen(kThreads * kEach, 0);
  for (const std::string& id : idsOf(fake.tracked)) {
    const int number = std::stoi(id);
    EXPECT_GT(number, last[number / kEach]) << "out of order";
    last[number / kEach] = number;
    ++seen[number];
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kEach);
  EXPECT_TRUE(segments().empty()) << "delivered segments are deleted";
}

// The spill is held back (a stalled disk, or a writer's thread that gets no processor)
// while four producers send flat out past the bound and the server is slow: with room
// in the spool nothing is dropped, and once the spill goes on and the server speeds
// up, every event arrives once, each thread's in order.
TEST_F(SpoolTest, AHeldBackSpillDropsNothingWhileTheSpoolHasRoom) {
  FakeEvsink& fake = loadFake();
  fake.trackDelay = std::chrono::milliseconds(1);
  constexpr size_t kLimit = 1000;
  constexpr int kThreads = 4, kEach = 5000;
  std::mutex gateMutex;
  std::condition_variable gateOpened;
  bool open = false;
  int heldWrites = 0;
  auto running = std::make_unique<RunningWriter>(spooling(kLimit));
  running->writer->setSpillHook([&] {
    std::unique_lock<std::mutex> lock(gateMutex);
    if (!open) ++heldWrites;
    gateOpened.notify_all();
    gateOpened.wait_for(lock, std::chrono::seconds(120), [&] { return open; });
  });
  running->start();
  // Together the producers first fill the bound, which starts the spill; once the
  // spill is held, they go on flat out.
  auto spillHeld = [&] {
    std::unique_lock<std::mutex> lock(gateMutex);
    return gateOpened.wait_for(lock, std::chrono::seconds(60), [&] { return heldWrites > 0; });
  };
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&running, &spillHeld, t] {
      int i = 0;
      for (; i < static_cast<int>(kLimit) / kThreads; ++i) running->writer->send(numbered(t * kEach + i));
      spillHeld();
      for (; i < kEach; ++i) running->writer->send(numbered(t * kEach + i));
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(running->writer->droppedEvents(), 0u) << "dropped while the spool had room";
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    open = true;
  }
  gateOpened.notify_all();
  {
    std::lock_guard<std::mutex> lock(fake.mutex);
    fake.trackDelay = std::chrono::milliseconds(0);
  }
  ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() >= size_t{kThreads * kEach}; },
                           std::chrono::seconds(120)))
      << fake.tracked.size() << " delivered";
  running->stopAndJoin();
  EXPECT_GT(heldWrites, 0) << "the spill was never held back";
  EXPECT_GT(running->writer->spooledEvents(), kLimit) << "the overload did not pass through the spool";
  EXPECT_EQ(running->writer->droppedEvents(), 0u);
  running.reset();
  std::vector<int> last(kThreads, -1);
  std::vector<int> seen(kThreads * kEach, 0);
  for (const std::string& id : idsOf(fake.tracked)) {
    const int number = std::stoi(id);
    EXPECT_GT(number, last[number / kEach]) << "out of order";
    last[number / kEach] = number;
    ++seen[number];
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kEach) << "lost or repeated";
  EXPECT_EQ(countLogContaining("Event queue full"), 0u);
}

// With the server away and a small spool, what does not fit is dropped, counted and
// logged at ERROR; what fits is sent by the next start.
TEST_F(SpoolTest, PastTheSpoolLimitEventsAreDroppedAndCountedAtError) {
  FakeEvsink& fake = loadFake();
  fake.initFailures = 1000000;
  constexpr int kEvents = 5000;
  uint64_t spooled = 0, dropped = 0;
  {
    RunningWriter running(spooling(200, 64 * 1024));
    running.start();
    for (int i = 0; i < kEvents; ++i) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (running.writer->queuedEvents() >= 150 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      running.writer->send(numbered(i));
    }
    running.stopAndJoin();
    spooled = running.writer->spooledEvents();
    dropped = running.writer->droppedEvents();
  }
  EXPECT_GT(spooled, 0u);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(spooled + dropped, uint64_t{kEvents});
  EXPECT_GE(countLogContaining("ERROR TTEventWriter::run: Spool full or not writable (its limit of 65536 bytes is "
                               "reached); events are dropped"),
            1u);
  EXPECT_EQ(countLog("ERROR TTEventWriter::~TTEventWriter: Events: " + std::to_string(kEvents) +
                     " handed over, 0 delivered to EVSINK, " + std::to_string(spooled) + " kept in the spool, " +
                     std::to_string(dropped) + " dropped; 0 events of earlier runs sent from the spool, "
                     "0 damaged spool records skipped"),
            1u);

  fake.reset();
  RunningWriter next(spooling(200000));
  next.start();
  ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() == spooled; }));
  next.stopAndJoin();
  EXPECT_EQ(fake.tracked.size(), spooled);
}

// Events spooled at a stop while the server is away go out first at the next start,
// in order and once, before the events of the new run; a third start finds nothing.
TEST_F(SpoolTest, TheNextStartSendsTheSpoolFirstInOrderExactlyOnce) {
  FakeEvsink& fake = loadFake();
  spoolWhileServerAway(fake, 1, 300);
  ASSERT_FALSE(segments().empty());
  setLevel(ut::LogLevel::Info);  // the run's counts are an INFO line when nothing was lost
  {
    RunningWriter second(spooling(200000));
    for (int i = 301; i <= 350; ++i) second.writer->send(numbered(i));
    second.start();
    ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() == 350; }));
    second.stopAndJoin();
    EXPECT_EQ(idsOf(fake.tracked), range(1, 350));
  }
  EXPECT_EQ(countLog("INFO TTEventWriter::~TTEventWriter: Events: 50 handed over, 50 delivered to EVSINK, "
                     "0 kept in the spool, 0 dropped; 300 events of earlier runs sent from the spool, "
                     "0 damaged spool records skipped"),
            1u);
  EXPECT_TRUE(segments().empty());
  fake.reset();
  {
    RunningWriter third(spooling(200000));
    third.start();
    third.writer->send(numbered(351));
    ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() == 1; }));
    third.stopAndJoin();
  }
  EXPECT_EQ(idsOf(fake.tracked), range(351, 351));
}

// A resend may wait for the server's answer longer than a stop may last: once
// stopped, the delivery starts one only after one answered in less time than the stop
// has left. Here the resend under way takes 1.2 s of the stop's 2 s, so none follows
// (the next would meet a silent server and hold the stop long past its end); what the
// spool still holds, and the events in memory behind it, go out at the next start,
// once and in order.
TEST_F(SpoolTest, AStopStartsNoResendThatCouldOutlastItAndTheNextStartSendsTheRest) {
  FakeEvsink& plain = loadFake();
  spoolWhileServerAway(plain, 1, 300);
  spoolWhileServerAway(plain, 301, 600);  // a second segment: a second resend
  FakeEvsink& fake = loadFake(kFakeEvsinkResendFile);
  constexpr auto kSlow = std::chrono::milliseconds(1200), kSilent = std::chrono::milliseconds(6000);
  fake.resendScript = {{kSlow, true}, {kSilent, false}};
  std::chrono::steady_clock::duration took{};
  {
    RunningWriter running(spooling(200000));
    running.start();
    ASSERT_TRUE(fake.waitFor([&] { return fake.resendCalls == 1; }));
    for (int i = 601; i <= 650; ++i) running.writer->send(numbered(i));  // behind the spool
    const auto began = std::chrono::steady_clock::now();
    running.stopAndJoin();
    took = std::chrono::steady_clock::now() - began;
  }
  EXPECT_EQ(fake.resendCalls, 1) << "a resend started after the stop";
  EXPECT_LT(took, kSilent) << "the stop waited for a silent server";
  EXPECT_EQ(idsOf(fake.tracked), range(1, 300));

  fake.resendScript.clear();
  {
    RunningWriter next(spooling(200000));
    next.start();
    ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() == 650; }));
    next.stopAndJoin();
  }
  EXPECT_EQ(idsOf(fake.tracked), range(1, 650));
  EXPECT_TRUE(segments().empty());
}

// Stopping, a refusal ends the delivery: another try could wait for room in the
// library's queue past the stop's end. What is left is spooled, not dropped, and the
// next start sends it in order.
TEST_F(SpoolTest, AStopEndsTheDeliveryAtTheFirstRefusalAndSpoolsTheRest) {
  FakeEvsink& fake = loadFake();
  fake.trackDelay = std::chrono::milliseconds(300);  // a library waiting for room
  for (int call = 1; call <= 100; ++call) fake.refuseTracks.insert(call);
  {
    RunningWriter running(spooling(200000));
    for (int i = 1; i <= 10; ++i) running.writer->send(numbered(i));
    running.writer->stop();
    running.start();
    running.executor.join();
    EXPECT_EQ(running.writer->spooledEvents(), 10u);
    EXPECT_EQ(running.writer->droppedEvents(), 0u);
  }
  EXPECT_EQ(fake.trackCalls, 1) << "tried again after a refusal while stopping";
  fake.reset();
  {
    RunningWriter next(spooling(200000));
    next.start();
    ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() == 10; }));
    next.stopAndJoin();
  }
  EXPECT_EQ(idsOf(fake.tracked), range(1, 10));
}

// A segment as the version before the record log wrote it (a fixture kept from it),
// and one of the version before that, whose records had no identity: both are still
// read from where their delivery stopped and sent, and go once sent.
TEST_F(SpoolTest, SegmentsOfEarlierFormatsAreStillSent) {
  const std::string name = "1797184723545691-0023540-000001.spool";
  const std::string fixture = std::string(TRELMON_SPOOL_FORMATS) + "/flowtap/" + name;
  ASSERT_TRUE(fs::exists(fixture)) << fixture;
  for (const char version : {'2', '1'}) {
    SCOPED_TRACE(std::string("FTSPOOL") + version);
    fs::remove_all(spoolDir_);
    fs::create_directories(spoolDir_);
    fs::permissions(spoolDir_, fs::perms::owner_all);
    std::string bytes = read_whole_file(fixture);
    bytes[7] = version;
    std::ofstream(spoolDir_ + "/" + name, std::ios::binary) << bytes;
    fs::permissions(spoolDir_ + "/" + name, fs::perms::owner_read | fs::perms::owner_write);
    FakeEvsink& fake = loadFake();
    {
      RunningWriter next(spooling(200000));
      next.start();
      ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() == 3; }));
      next.stopAndJoin();
    }
    // The first of the four was delivered before the file was kept.
    EXPECT_EQ(idsOf(fake.tracked),
              (std::vector<std::string>{"legacy-flowtap-2", "legacy-flowtap-3", "legacy-flowtap-4"}));
    EXPECT_EQ(fake.tracked[0].type, 1);
    EXPECT_TRUE(segments().empty());
    fake.reset();
    ut::EvsinkLib::unload();
  }
}

// A segment whose run died before naming it holds no record: a later start removes it
// once it is old enough that no live run can still be about to lock it, and leaves a
// fresh one and one whose maker holds its lock.
TEST_F(SpoolTest, AStartRemovesOnlyAbandonedUnnamedSegments) {
  fs::create_directories(spoolDir_);
  fs::permissions(spoolDir_, fs::perms::owner_all);
  struct Case {
    const char* name;
    bool old;
    bool locked;
    bool removed;
  };
  const Case cases[] = {
      {".0000000000000001-0000001-000001.spool.new", true, false, true},
      {".0000000000000001-0000002-000001.spool.new", false, false, false},
      {".0000000000000001-0000003-000001.spool.new", true, true, false},
  };
  std::vector<int> held;
  for (const Case& c : cases) {
    const std::string path = spoolDir_ + "/" + c.name;
    std::ofstream(path) << "half made";
    if (c.old) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    if (c.locked) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      held.push_back(fd);
    }
  }
  ut::Spool spool(spoolDir_, 1u << 20);
  ASSERT_TRUE(spool.open()) << spool.error();
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(spoolDir_ + "/" + c.name), c.removed) << c.name;
  spool.close();
  for (int fd : held) ::close(fd);
}

// Under umask 000 the spool's directories and files, and the log, are still closed
// to other users: only the broker's user can add events to the spool or remove them.
TEST_F(SpoolTest, SpoolAndLogArePrivateWhateverTheUmask) {
  FakeEvsink& fake = loadFake();
  fake.initFailures = 1000000;
  const mode_t before = ::umask(0);
  setLevel(ut::LogLevel::Warn);  // the log made afresh under this umask
  {
    Settings settings = writerSettings(1);
    settings.installDir = installDir_;  // the default spool below the installation
    RunningWriter running(settings);
    running.start();
    for (int i = 0; i < 100; ++i) running.writer->send(numbered(i));
    running.stopAndJoin();
    EXPECT_EQ(running.writer->spooledEvents(), 100u);
  }
  ::umask(before);
  auto modeOf = [](const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  EXPECT_EQ(modeOf(installDir_ + "/spool"), 0700u);
  EXPECT_EQ(modeOf(installDir_ + "/spool/flowtap"), 0700u);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(installDir_ + "/spool/flowtap")) {
    EXPECT_EQ(modeOf(entry.path().string()), 0600u) << entry.path();
    ++files;
  }
  EXPECT_GT(files, 0u);
  EXPECT_EQ(modeOf(logFile_), 0640u);
}

// A segment that another user owns could hold anything: it is refused at ERROR and
// left where it is; the broker's own segments are sent.
TEST_F(SpoolTest, ASegmentOfAnotherUserIsRefused) {
  ASSERT_EQ(::geteuid(), 0u) << "giving a file to another user needs root";
  FakeEvsink& fake = loadFake();
  spoolWhileServerAway(fake, 1, 100);
  const std::vector<std::string> first = segments();
  ASSERT_EQ(first.size(), 1u);
  spoolWhileServerAway(fake, 101, 200);
  ASSERT_EQ(segments().size(), 2u);
  ASSERT_EQ(::chown(first.front().c_str(), 4242, 4242), 0);
  RunningWriter next(spooling(200000));
  next.start();
  ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() == 100; }));
  next.stopAndJoin();
  EXPECT_EQ(idsOf(fake.tracked), range(101, 200));
  EXPECT_EQ(countLog("ERROR TTEventWriter::spool: " + first.front() +
                     " does not belong to this process's user; refused, left as it is"),
            1u);
  EXPECT_TRUE(fs::exists(first.front()));
}

// The run's counts are written at the default level; a start after a run that ended
// without them (killed) says so, with what that run left in the spool.
TEST_F(SpoolTest, CountsAtTheDefaultLevelAndAKilledRunIsNamedAtTheNextStart) {
  FakeEvsink& fake = loadFake();
  setLevel(ut::LogLevel::Error);
  spoolWhileServerAway(fake, 1, 100);
  EXPECT_EQ(countLog("INFO TTEventWriter::~TTEventWriter: Events: 100 handed over, 0 delivered to EVSINK, "
                     "100 kept in the spool, 0 dropped; 0 events of earlier runs sent from the spool, "
                     "0 damaged spool records skipped"),
            1u);
  uint64_t bytes = 0;
  for (const std::string& segment : segments()) bytes += fs::file_size(segment);
  std::ofstream(spoolDir_ + "/.run-0000000000000001-0000002") << "";  // the mark a killed run leaves
  fake.initFailures = 1000000;
  {
    RunningWriter next(spooling(200000));
    next.start();
    next.stopAndJoin();
  }
  EXPECT_EQ(countLog("ERROR TTEventWriter::TTEventWriter: The previous run ended without its summary (killed or "
                     "crashed); " + std::to_string(bytes) + " bytes spooled"),
            1u);
  EXPECT_EQ(countLogContaining("ended without its summary"), 1u) << "a run that logged its counts is not named";
  EXPECT_FALSE(fs::exists(spoolDir_ + "/.run-0000000000000001-0000002"));
}

// A spooled event comes back as the record it was: texts, link ids, lists.
TEST_F(SpoolTest, ASpooledRecordReadsBackWhole) {
  ut::TTValuesList data;
  data.add("QueueName", "Q.IN", 4);
  data.add("Bytes", "\x01\x00\xff", 3);
  ValueNode empty{};
  EventRecord record{};
  record.type = 7;
  record.timestamp_seconds = 11;
  record.timestamp_fraction = 22;
  record.transaction_id = "tx-1";
  record.transaction_id_length = 4;
  record.transaction_data = data.getValuesList();
  record.horizontal_caller_type = 6;
  const std::string link(300, 'L');  // longer than its one-byte length tells
  record.horizontal_link_id = link.c_str();
  record.horizontal_link_id_length = static_cast<uint8_t>(link.size());
  record.vertical_context = &empty;
  std::string bytes;
  ASSERT_TRUE(ut::appendSpoolRecord(record, bytes));
  size_t size = 0;
  ASSERT_EQ(recordlog::checkRecord(ut::spoolFraming(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size(), &size),
            recordlog::Frame::kWhole);
  ASSERT_EQ(size, bytes.size());
  ut::SpooledEvent back;
  ASSERT_TRUE(back.decode(reinterpret_cast<const unsigned char*>(bytes.data()) + ut::kSpoolRecordHeader,
                          size - ut::kSpoolRecordHeader));
  const EventRecord& r = back.record();
  EXPECT_EQ(r.type, 7);
  EXPECT_EQ(r.timestamp_fraction, 22u);
  EXPECT_EQ(std::string(r.transaction_id, r.transaction_id_length), "tx-1");
  EXPECT_EQ(std::string(r.horizontal_link_id), link);
  EXPECT_EQ(r.horizontal_link_id_length, static_cast<uint8_t>(300));
  EXPECT_EQ(r.vertical_link_id, nullptr);
  ASSERT_NE(r.transaction_data, nullptr);
  EXPECT_STREQ(r.transaction_data->name, "QueueName");
  ASSERT_NE(r.transaction_data->next, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.transaction_data->next->value), 3),
            std::string("\x01\x00\xff", 3));
  EXPECT_EQ(r.transaction_data->next->next, nullptr);
  ASSERT_NE(r.vertical_context, nullptr);
  EXPECT_EQ(r.vertical_context->length, 0);
  // Every cut of the record is incomplete, never taken as a record.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_EQ(recordlog::checkRecord(ut::spoolFraming(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                     cut, &size),
              recordlog::Frame::kIncomplete)
        << cut;
  }
  // The reader's check agrees with the decode: the whole payload is well formed,
  // every shorter one is refused by both, and a decode of one leaves nothing valid.
  const auto* payload = reinterpret_cast<const unsigned char*>(bytes.data()) + ut::kSpoolRecordHeader;
  const size_t payloadSize = size - ut::kSpoolRecordHeader;
  EXPECT_TRUE(ut::SpooledEvent::wellFormed(payload, payloadSize));
  for (size_t cut = 0; cut < payloadSize; ++cut) {
    ut::SpooledEvent partial;
    EXPECT_FALSE(ut::SpooledEvent::wellFormed(payload, cut)) << cut;
    EXPECT_FALSE(partial.decode(payload, cut)) << cut;
  }
  // Decoded events kept in a growing vector (as a resend's chunk keeps them) still
  // point at their own texts after they moved.
  std::vector<ut::SpooledEvent> chunk(1);
  ASSERT_TRUE(chunk[0].decode(payload, payloadSize));
  chunk.resize(64);
  EXPECT_EQ(std::string(chunk[0].record().transaction_id, 4), "tx-1");
  EXPECT_STREQ(chunk[0].record().transaction_data->name, "QueueName");
}

// Offsets of the records in a segment file, from its header on.
std::vector<size_t> recordOffsets(const std::string& file) {
  std::vector<size_t> offsets;
  const std::string bytes = read_whole_file(file);
  for (size_t at = recordlog::kFileHeaderSize; at + ut::kSpoolRecordHeader <= bytes.size();) {
    offsets.push_back(at);
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at + 4, sizeof length);
    at += ut::kSpoolRecordHeader + length;
  }
  return offsets;
}

// A damaged record is skipped and counted at ERROR; the others are sent in order.
TEST_F(SpoolTest, DamagedRecordsAreSkippedAndCountedAtError) {
  struct Case {
    const char* what;
    int record;    // 0-based record of the 20 to damage
    size_t at;     // byte offset in it
    bool cut;      // cut the file there instead of flipping the byte
  };
  const Case cases[] = {
      {"a flipped payload byte", 4, ut::kSpoolRecordHeader + 3, false},
      {"a flipped length byte", 4, 4, false},
      {"a flipped marker byte", 4, 0, false},
      {"a torn last record", 19, ut::kSpoolRecordHeader + 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(spoolDir_);
    setLevel(ut::LogLevel::Warn);
    FakeEvsink& fake = loadFake();
    spoolWhileServerAway(fake, 1, 20);
    const std::vector<std::string> files = segments();
    ASSERT_EQ(files.size(), 1u);
    const std::vector<size_t> offsets = recordOffsets(files[0]);
    ASSERT_EQ(offsets.size(), 20u);
    const size_t at = offsets[static_cast<size_t>(c.record)] + c.at;
    if (c.cut) {
      fs::resize_file(files[0], at);
    } else {
      std::fstream file(files[0], std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(static_cast<std::streamoff>(at));
      const char byte = static_cast<char>(file.get() ^ 0x5A);
      file.seekp(static_cast<std::streamoff>(at));
      file.put(byte);
    }
    setLevel(ut::LogLevel::Warn);
    {
      RunningWriter next(spooling(200000));
      next.start();
      ASSERT_TRUE(fake.waitFor([&] { return fake.tracked.size() == 19; }));
      next.stopAndJoin();
    }
    std::vector<std::string> expected = range(1, 20);
    expected.erase(expected.begin() + c.record);
    EXPECT_EQ(idsOf(fake.tracked), expected);
    EXPECT_EQ(countLogContaining("damaged spool record at offset"), 1u);
    EXPECT_EQ(countLogContaining("ERROR TTEventWriter::~TTEventWriter: Events: 0 handed over, 0 delivered to "
                                 "EVSINK, 0 kept in the spool, 0 dropped; 19 events of earlier runs sent "
                                 "from the spool, 1 damaged spool records skipped"),
              1u);
    EXPECT_TRUE(segments().empty());
    ut::EvsinkLib::unload();
  }
}

}  // namespace
}  // namespace trelmon::testing
