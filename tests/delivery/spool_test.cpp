// The tracking library's spool against a real ttserver: what the server has not
// acknowledged at shutdown is kept on disk and sent by the next library of the
// installation, so that every event is stored exactly once; damage and a full spool
// lose only what they must, and say so in the counts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <stdexcept>

#include "waiting.h"
#include "holding_proxy.h"
#include "installed_sink.h"
#include "server_process.h"
#include "spool_file.h"
#include "temp_root.h"
#include "tt_samples.h"
#include "tracking/tracking_api.h"
#include "ttstore/store.h"
#include "ttwire.h"

using namespace trelmon::testing;
using namespace trelmon::tt;
namespace fs = std::filesystem;
using trelmon::evsink::kRecordHeaderSize;
using trelmon::evsink::kSpoolHeaderSize;

namespace {

constexpr int32_t kSpooled = 9;      // shutdown kept what was not acknowledged
constexpr int32_t kUndelivered = 7;  // shutdown lost events

ConnectionSettings settingsFor(const std::string& address) {
  ConnectionSettings s = senderSettings(address, 20);
  s.connect_timeout = 2000;
  s.queue_size = 10000;
  return s;
}

// Events first..last-1 of flow, each named by its number in the transaction id.
void trackRange(InstalledSink& sink, ConnectionSettings& s, const std::string& flow, int first, int last) {
  for (int i = first; i < last; ++i) {
    Event e = flowEvent(flow, 3, static_cast<uint32_t>(1000 + i));
    e.transactionId = std::to_string(i);
    RecordHolder holder(e);
    ASSERT_EQ(sink.track(&s, &holder.record()), 0) << "event " << i;
  }
}

// How often each transaction id of flow is in the store, and the store order span.
struct Stored {
  std::map<std::string, int> times;
  int64_t firstId = 0;
  int64_t lastId = 0;
};
Stored storedOf(const std::string& db, const std::string& flow) {
  Stored out;
  std::optional<Transaction> tx = openSqliteStore(db)->transaction(flow);
  if (!tx) return out;
  for (const StoredEvent& e : tx->events) {
    ++out.times[e.event.transactionId];
    if (out.firstId == 0 || e.id < out.firstId) out.firstId = e.id;
    if (e.id > out.lastId) out.lastId = e.id;
  }
  return out;
}

// Every number first..last-1 once, and nothing else.
void expectExactlyOnce(const Stored& stored, int first, int last, const std::string& what) {
  int missing = 0, repeated = 0;
  for (int i = first; i < last; ++i) {
    auto it = stored.times.find(std::to_string(i));
    missing += it == stored.times.end() ? 1 : 0;
    repeated += it != stored.times.end() && it->second > 1 ? 1 : 0;
  }
  EXPECT_EQ(missing, 0) << what << ": events never stored";
  EXPECT_EQ(repeated, 0) << what << ": events stored more than once";
  EXPECT_EQ(stored.times.size(), static_cast<size_t>(last - first)) << what << ": events that were never sent";
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// A port that accepts one connection into its backlog and is then closed: the
// library opens, loses its server, and keeps at shutdown all it was given.
void spoolWithoutServer(InstalledSink& sink, const std::string& flow, int count, int32_t expectedClose) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string address = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ConnectionSettings s = settingsFor(address);
  ASSERT_EQ(sink.init(&s), 0);
  ::close(listener);
  trackRange(sink, s, flow, 0, count);
  EXPECT_EQ(sink.shutdown(&s), expectedClose);
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = root_.path() + "/install";
    db_ = root_.path() + "/events.db";
    spool_ = install_ + "/spool/evsink";
  }
  // A library of the installation, as a new process would load it; the test fails
  // (by the exception) when it cannot be loaded.
  std::unique_ptr<InstalledSink> library() {
    auto sink = std::make_unique<InstalledSink>(install_, "libevsink-" + std::to_string(++loaded_) + ".so");
    if (!sink->error().empty()) throw std::runtime_error(sink->error());
    return sink;
  }

  TempRoot root_;
  std::string install_;
  std::string db_;
  std::string spool_;
  int loaded_ = 0;
};

}  // namespace

TEST_F(SpoolTest, ServerDownAtShutdownThenBackEveryEventStoredOnceSpoolFirst) {
  constexpr int kSpooledEvents = 300;
  constexpr int kNewEvents = 200;
  ServerProcess server(db_);
  ASSERT_TRUE(server.start()) << server.startLine();
  const std::string address = server.address();

  auto first = library();
  ConnectionSettings s = settingsFor(address);
  ASSERT_EQ(first->init(&s), 0);
  server.stop(SIGKILL);
  trackRange(*first, s, "spooled", 0, kSpooledEvents);
  EXPECT_EQ(first->shutdown(&s), kSpooled);
  TrackingCounts a = first->counts();
  EXPECT_EQ(a.tracked, uint64_t{kSpooledEvents});
  EXPECT_EQ(a.acknowledged, 0u);
  EXPECT_EQ(a.spooled, uint64_t{kSpooledEvents});
  EXPECT_EQ(a.dropped, 0u);

  // Without a configuration file the spool is under the installation, for its owner only.
  std::vector<std::string> files = filesIn(spool_);
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(spool_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(server.start(server.port())) << server.startLine();
  auto second = library();
  ASSERT_EQ(second->init(&s), 0);
  trackRange(*second, s, "new", 0, kNewEvents);
  EXPECT_EQ(second->shutdown(&s), 0);
  TrackingCounts b = second->counts();
  EXPECT_EQ(b.resent, uint64_t{kSpooledEvents});
  EXPECT_EQ(b.tracked, uint64_t{kNewEvents});
  EXPECT_EQ(b.acknowledged, uint64_t{kNewEvents});
  EXPECT_EQ(b.spooled + b.dropped, 0u);
  EXPECT_TRUE(filesIn(spool_).empty());
  ASSERT_EQ(server.stop(SIGTERM), 0);

  Stored spooled = storedOf(db_, "spooled");
  Stored fresh = storedOf(db_, "new");
  expectExactlyOnce(spooled, 0, kSpooledEvents, "spooled");
  expectExactlyOnce(fresh, 0, kNewEvents, "new");
  EXPECT_LT(spooled.lastId, fresh.firstId) << "the spool is sent before the new events";
}

TEST_F(SpoolTest, EventsStoredButNotAcknowledgedAreNotStoredTwice) {
  constexpr int kEvents = 500;
  ServerProcess server(db_);
  ASSERT_TRUE(server.start()) << server.startLine();
  HoldingProxy proxy(server.port());
  ASSERT_GT(proxy.port(), 0);
  proxy.holdAcks(true);

  auto first = library();
  const std::string proxyAddress = proxy.address();
  ConnectionSettings viaProxy = settingsFor(proxyAddress);
  ASSERT_EQ(first->init(&viaProxy), 0);
  trackRange(*first, viaProxy, "held", 0, kEvents);
  ASSERT_TRUE(eventually([&] { return storedOf(db_, "held").times.size() == kEvents; }));
  EXPECT_EQ(first->shutdown(&viaProxy), kSpooled) << "no acknowledgement came";
  EXPECT_EQ(first->counts().spooled, uint64_t{kEvents});

  // A server that never answers the spool's HELLO: the file stays for the next run.
  auto unanswered = library();
  const uint64_t before = proxy.clientBytes();
  ASSERT_EQ(unanswered->init(&viaProxy), 0);
  ASSERT_TRUE(eventually([&] { return proxy.clientBytes() >= before + kHelloFrameSize; }));
  EXPECT_EQ(unanswered->shutdown(&viaProxy), 0) << "nothing of its own was left";
  EXPECT_EQ(unanswered->counts().resent, 0u);
  EXPECT_EQ(filesIn(spool_).size(), 1u);

  auto second = library();
  const std::string address = server.address();
  ConnectionSettings direct = settingsFor(address);
  ASSERT_EQ(second->init(&direct), 0);
  ASSERT_TRUE(eventually([&] { return second->counts().resent == kEvents; })) << second->counts().resent;
  EXPECT_EQ(second->shutdown(&direct), 0);
  EXPECT_TRUE(filesIn(spool_).empty());
  ASSERT_EQ(server.stop(SIGTERM), 0);
  expectExactlyOnce(storedOf(db_, "held"), 0, kEvents, "held");
}

TEST_F(SpoolTest, ServerKilledWhileTheSpoolIsResentThenRestartedEveryEventOnce) {
  constexpr int kEvents = 3000;
  constexpr int kNewEvents = 100;
  auto first = library();
  spoolWithoutServer(*first, "spooled", kEvents, kSpooled);
  std::vector<std::string> files = filesIn(spool_);
  ASSERT_EQ(files.size(), 1u);

  ServerProcess server(db_);
  ASSERT_TRUE(server.start()) << server.startLine();
  HoldingProxy proxy(server.port());
  ASSERT_GT(proxy.port(), 0);
  // About half of the spool reaches the server before it is killed.
  proxy.limitClientBytes(fs::file_size(files[0]) / 2);
  auto second = library();
  const std::string proxyAddress = proxy.address();
  ConnectionSettings s = settingsFor(proxyAddress);
  ASSERT_EQ(second->init(&s), 0);
  ASSERT_TRUE(eventually([&] { return second->counts().resent > 0; }));
  EXPECT_LT(second->counts().resent, uint64_t{kEvents}) << "the server is killed part way";
  server.stop(SIGKILL);
  proxy.limitClientBytes(UINT64_MAX);
  ASSERT_TRUE(server.start(server.port())) << server.startLine();

  ASSERT_TRUE(eventually([&] { return second->counts().resent == kEvents; })) << second->counts().resent;
  trackRange(*second, s, "new", 0, kNewEvents);
  EXPECT_EQ(second->shutdown(&s), 0);
  EXPECT_EQ(second->counts().dropped, 0u);
  EXPECT_TRUE(filesIn(spool_).empty());
  ASSERT_EQ(server.stop(SIGTERM), 0);
  expectExactlyOnce(storedOf(db_, "spooled"), 0, kEvents, "spooled");
  expectExactlyOnce(storedOf(db_, "new"), 0, kNewEvents, "new");
}

// What a crash or a bad disk can do to a spool file; the rest of the file still goes.
TEST_F(SpoolTest, DamagedSpoolRecordsAreSkippedAndCounted) {
  constexpr int kEvents = 20;
  struct Case {
    const char* what;
    std::function<void(std::string&, const std::vector<size_t>&)> damage;  // bytes, record offsets
    std::vector<int> lost;                                                  // event numbers
  };
  const Case cases[] = {
      {"a flipped byte in an event", [](std::string& f, const std::vector<size_t>& at) { f[at[5] + 40] ^= 0x20; }, {5}},
      {"a flipped byte in a record length",
       [](std::string& f, const std::vector<size_t>& at) { f[at[9] + 5] ^= 0x01; }, {9}},
      {"two neighbours damaged", [](std::string& f, const std::vector<size_t>& at) {
         f[at[3] + 1] ^= 0xFF;
         f[at[4] + 9] ^= 0xFF;
       }, {3, 4}},
      {"a torn last record", [](std::string& f, const std::vector<size_t>&) { f.resize(f.size() - 7); }, {19}},
      {"a torn header", [](std::string& f, const std::vector<size_t>&) { f.resize(kSpoolHeaderSize - 3); },
       {}},
  };
  ServerProcess server(db_);
  ASSERT_TRUE(server.start()) << server.startLine();
  const std::string address = server.address();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string flow = std::string("damaged-") + c.what;
    auto first = library();
    spoolWithoutServer(*first, flow, kEvents, kSpooled);
    std::vector<std::string> files = filesIn(spool_);
    ASSERT_EQ(files.size(), 1u);
    std::string bytes;
    {
      std::ifstream in(files[0], std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<size_t> records;  // where each record starts
    for (size_t at = kSpoolHeaderSize; at + kRecordHeaderSize <= bytes.size();) {
      records.push_back(at);
      uint32_t length;
      std::memcpy(&length, bytes.data() + at + 4, 4);
      at += kRecordHeaderSize + length;
    }
    ASSERT_EQ(records.size(), size_t{kEvents});
    c.damage(bytes, records);
    std::ofstream(files[0], std::ios::binary | std::ios::trunc) << bytes;

    auto second = library();
    ConnectionSettings s = settingsFor(address);
    ASSERT_EQ(second->init(&s), 0);
    ASSERT_TRUE(eventually([&] { return filesIn(spool_).empty(); })) << "the file goes once sent";
    const bool headerTorn = bytes.size() < kSpoolHeaderSize;
    const uint64_t lost = headerTorn ? 0 : c.lost.size();  // a torn header held no whole event
    EXPECT_EQ(second->shutdown(&s), lost > 0 ? kUndelivered : 0) << "the loss is reported";
    EXPECT_EQ(second->counts().dropped, lost);
    EXPECT_EQ(second->counts().resent, headerTorn ? 0u : kEvents - lost);
    Stored stored = storedOf(db_, flow);
    if (headerTorn) {
      EXPECT_TRUE(stored.times.empty());
      continue;
    }
    EXPECT_EQ(stored.times.size(), kEvents - lost);
    for (int i = 0; i < kEvents; ++i) {
      const bool isLost = std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end();
      EXPECT_EQ(stored.times[std::to_string(i)], isLost ? 0 : 1) << "event " << i;
    }
  }
  ASSERT_EQ(server.stop(SIGTERM), 0);
}

// A spool file as the version before the record log wrote it (a fixture kept from it)
// is still sent: its events are stored once under its session, and the file goes.
TEST_F(SpoolTest, AFileOfTheEarlierFormatIsStillSent) {
  const std::string name = "18f0e1f626f37018-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf.spool";
  const std::string fixture = std::string(TRELMON_SPOOL_FORMATS) + "/evsink/" + name;
  ASSERT_TRUE(fs::exists(fixture)) << fixture;
  ServerProcess server(db_);
  ASSERT_TRUE(server.start()) << server.startLine();
  auto sink = library();
  fs::create_directories(spool_);
  fs::copy_file(fixture, spool_ + "/" + name);
  fs::permissions(spool_ + "/" + name, fs::perms::owner_read | fs::perms::owner_write);
  const std::string address = server.address();  // the settings point into it
  ConnectionSettings s = settingsFor(address);
  ASSERT_EQ(sink->init(&s), 0);
  ASSERT_TRUE(eventually([&] { return filesIn(spool_).empty(); })) << "the file goes once sent";
  EXPECT_EQ(sink->shutdown(&s), 0);
  EXPECT_EQ(sink->counts().resent, 3u);
  ASSERT_EQ(server.stop(SIGTERM), 0);
  auto store = openSqliteStore(db_);
  std::map<std::string, int> times;
  store->forEachEvent({}, [&](const StoredEvent& e) {
    ++times[e.event.transactionId];
    return true;
  });
  EXPECT_EQ(times, (std::map<std::string, int>{{"legacy-evsink-5", 1}, {"legacy-evsink-6", 1}, {"legacy-evsink-7", 1}}));
}

// A file whose shutdown died before naming it holds nothing kept: a later library
// removes it once it is old enough that no live shutdown can still be about to lock
// it, and leaves a fresh one and one whose writer holds its lock.
TEST_F(SpoolTest, AbandonedUnnamedFilesAreRemovedAndOthersLeft) {
  auto sink = library();
  fs::create_directories(spool_);
  struct Case {
    const char* name;
    bool old;
    bool locked;
    bool removed;
  };
  const Case cases[] = {
      {".18f0000000000001-00000000000000000000000000000001.spool.part", true, false, true},
      {".18f0000000000002-00000000000000000000000000000002.spool.part", false, false, false},
      {".18f0000000000003-00000000000000000000000000000003.spool.part", true, true, false},
  };
  std::vector<int> held;
  for (const Case& c : cases) {
    const std::string path = spool_ + "/" + c.name;
    std::ofstream(path) << "half written";
    if (c.old) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    if (c.locked) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      held.push_back(fd);
    }
  }
  ServerProcess server(db_);
  ASSERT_TRUE(server.start()) << server.startLine();
  const std::string address = server.address();  // the settings point into it
  ConnectionSettings s = settingsFor(address);
  ASSERT_EQ(sink->init(&s), 0);
  ASSERT_TRUE(eventually([&] { return !fs::exists(spool_ + "/" + cases[0].name); }));
  EXPECT_EQ(sink->shutdown(&s), 0);
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(spool_ + "/" + c.name), c.removed) << c.name;
  for (int fd : held) ::close(fd);
  ASSERT_EQ(server.stop(SIGTERM), 0);
}

// Only a full or unwritable spool drops events, and every drop is counted.
TEST_F(SpoolTest, FullOrUnwritableSpoolDropsAreCounted) {
  constexpr int kEvents = 50;
  struct Case {
    const char* what;
    std::string config;  // {dir} stands for the spool directory
    bool someKept;
  };
  const Case cases[] = {
      {"a limit that takes some", "# the reader skips what it cannot use\nspooldir={dir}\nnot a setting\n  spoollimit = 3000 \n",
       true},
      {"no room at all", "spooldir={dir}\nspoollimit=0\n", false},
      {"a directory that cannot be made", "spooldir={dir}/under-a-file\n", false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = root_.path() + "/spool" + std::to_string(++round);
    if (!c.someKept && c.config.find("under-a-file") != std::string::npos) std::ofstream(dir) << "a file";
    std::string config = c.config;
    config.replace(config.find("{dir}"), 5, dir);
    writeSinkConfig(install_, config);

    auto sink = library();
    spoolWithoutServer(*sink, "full", kEvents, kUndelivered);
    TrackingCounts n = sink->counts();
    EXPECT_EQ(n.spooled + n.dropped, uint64_t{kEvents});
    EXPECT_GT(n.dropped, 0u);
    EXPECT_EQ(n.spooled > 0, c.someKept) << n.spooled;
    uint64_t bytes = 0;
    if (fs::is_directory(dir)) {
      for (const std::string& f : filesIn(dir)) bytes += fs::file_size(f);
    }
    EXPECT_LE(bytes, c.someKept ? 3000u : 0u);
  }
}
