// SIGKILL at the spools' file operations. A run spills to the spools (the server is
// stopped), or sends what they hold (the server is started), and is killed at file
// operation N (the platform's fault hook); a restart without the fault then sends
// the rest. The store must hold every event that reached a spool whole exactly once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "free_port.h"
#include "install_layout.h"
#include "installed_sink.h"
#include "platform/file_faults.h"
#include "platform/file_handles.h"
#include "recordlog/log_reader.h"
#include "server_process.h"
#include "temp_root.h"
#include "tt_samples.h"
#include "ttstore/store.h"
#include "ttwire.h"
#include "waiting.h"

using namespace trelmon::testing;
using namespace trelmon::tt;
namespace fs = std::filesystem;

namespace {

// Kill points tried per phase: every operation up to this many, then samples spaced
// wider and wider, so that the loop stays within its time.
constexpr long kMaxPoints = 14;

std::string ordersScenario() {
  const char* dir = ::getenv("TRELMON_SOURCE_DIR");
  return std::string(dir != nullptr ? dir : "../..") + "/peers/brokersim/examples/orders.json";
}

// How often each stored event is in the store, keyed by all it holds.
std::map<std::string, int> storedEvents(const std::string& db) {
  std::map<std::string, int> times;
  if (!fs::exists(db)) return times;
  auto store = openSqliteStore(db, StoreAccess::ReadOnly);
  store->forEachEvent({}, [&](const StoredEvent& e) {
    std::string key = std::to_string(e.event.type) + "|" + std::to_string(e.event.seconds) + "|" +
                      std::to_string(e.event.fraction) + "|" + e.event.transactionId + "|" +
                      e.event.verticalLinkId + "|" + e.event.horizontalLinkId;
    for (const auto* list : {&e.event.transactionData, &e.event.horizontalStitchIds, &e.event.verticalStitchIds,
                             &e.event.horizontalContext, &e.event.verticalContext}) {
      key += "|";
      for (const trelmon::tt::Value& value : *list) key += value.name + "=" + value.bytes + ";";
    }
    ++times[key];
    return true;
  });
  return times;
}

long long total(const std::map<std::string, int>& times) {
  long long n = 0;
  for (const auto& entry : times) n += entry.second;
  return n;
}

long long doubled(const std::map<std::string, int>& times) {
  long long n = 0;
  for (const auto& entry : times) n += entry.second - 1;
  return n;
}

// Whole records not yet delivered in the spool segments of dir: what reached the
// spool and must be stored. Segments of kind flowtap start at their consumed offset.
long long recordsIn(const std::string& dir, uint32_t maxPayload) {
  long long records = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name[0] == '.' || it->path().extension() != ".spool") continue;
    const int fd = trelmon::platform::open_file(it->path(), O_RDONLY);
    if (fd < 0) continue;
    unsigned char header[trelmon::recordlog::kFileHeaderSize] = {};
    uint64_t from = trelmon::recordlog::kFileHeaderSize;
    trelmon::recordlog::OwnerFields fields{};
    if (trelmon::platform::read_file_at(fd, header, sizeof header, 0) &&
        trelmon::recordlog::readFileHeader(header, sizeof header, "flowtap", fields) ==
            trelmon::recordlog::Header::kValid) {
      std::memcpy(&from, fields.data(), sizeof from);
    }
    trelmon::recordlog::LogReader reader(fd, trelmon::recordlog::framing(maxPayload), from);
    const unsigned char* payload = nullptr;
    size_t length = 0;
    while (reader.next(&payload, &length)) ++records;
    trelmon::platform::close_file(fd);
  }
  return records;
}

// The kill point after n: every operation up to kMaxPoints, then steps that grow by
// half each time, until a run ends before the fault fires.
long nextPoint(long n) { return n < kMaxPoints ? n + 1 : n + n / 2; }

// The operation a killed run names in "file fault: killed at operation N (what)"; ""
// when the fault did not fire (the run ended first).
std::string killedAt(const std::string& output) {
  const std::string mark = "file fault: killed at operation ";
  const size_t at = output.find(mark);
  if (at == std::string::npos) return "";
  const size_t open = output.find('(', at), close = output.find(')', at);
  return open < close && close != std::string::npos ? output.substr(open + 1, close - open - 1) : "?";
}

class SpoolKills : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freeLoopbackPort();
    ASSERT_GT(port_, 0);
  }

  // A fresh installation (its spools empty) and a fresh store for one run.
  void freshRun() {
    ++run_;
    layout_ = InstallLayout();
    ASSERT_EQ("", layout_.create(root_.path(), root_.path() + "/install-" + std::to_string(run_)));
    layout_.configure("tcp:127.0.0.1:" + std::to_string(port_));
    db_ = root_.path() + "/events-" + std::to_string(run_) + ".db";
  }

  std::string flowtapSpool() const { return layout_.dir() + "/spool/flowtap"; }
  std::string evsinkSpool() const { return layout_.dir() + "/spool/evsink"; }
  long long spooled() const {
    return recordsIn(flowtapSpool(), 1u << 20) + recordsIn(evsinkSpool(), 4 + trelmon::tt::kMaxFrameBody);
  }

  // brokersim with the plug-in; fault is TRELMON_FILE_FAULT's value ("" for none).
  // Its exit code (-1 when killed); its output in out_.
  int broker(long messages, const std::string& fault = "") {
    if (!fault.empty()) ::setenv("TRELMON_FILE_FAULT", fault.c_str(), 1);
    const std::string outFile = root_.path() + "/brokersim.out";
    const int rc = layout_.brokersim({ordersScenario()}, kThreads, messages, outFile);
    ::unsetenv("TRELMON_FILE_FAULT");
    out_ = readWholeFile(outFile);
    return rc;
  }

  // Starts brokersim without messages (it sends the spools) until nothing is left in
  // them, a few runs at most.
  void sendSpools() {
    for (int attempt = 0; attempt < 6 && spooled() > 0; ++attempt) ASSERT_EQ(0, broker(0)) << out_;
    EXPECT_EQ(0, spooled());
  }

  static constexpr int kThreads = 2;
  TempRoot root_;
  InstallLayout layout_;
  std::string db_;
  std::string out_;
  int port_ = 0;
  int run_ = 0;
};

// The broker killed at every file operation while it spills (the server stopped), then
// while a later start sends the spool (the server started).
TEST_F(SpoolKills, BrokerKilledAtAnySpoolFileOperationLosesNothingSpooledAndStoresNothingTwice) {
  constexpr long kMessages = 300;
  // The reference: a run that spills all, then a start that sends it all.
  freshRun();
  ASSERT_EQ(0, broker(kMessages)) << out_;
  const long long all = spooled();
  ASSERT_GT(all, 0) << "the run spilled nothing: the kill loop would test nothing";
  {
    ServerProcess server(db_);
    ASSERT_TRUE(server.start(port_));
    sendSpools();
  }
  const auto reference = storedEvents(db_);
  ASSERT_EQ(total(reference), all);
  ASSERT_EQ(doubled(reference), 0);

  long points = 0, inconsistent = 0;
  for (const bool whileSending : {false, true}) {
    std::string tried;  // the operations killed, in order
    for (long n = 1;; n = nextPoint(n)) {
      freshRun();
      long long mustStore = 0;
      if (whileSending) {
        ASSERT_EQ(0, broker(kMessages)) << out_;
        mustStore = spooled();
        ServerProcess server(db_);
        ASSERT_TRUE(server.start(port_));
        broker(0, "brokersim:" + std::to_string(n) + ":KILL");
        server.stop(SIGTERM);
      } else {
        broker(kMessages, "brokersim:" + std::to_string(n) + ":KILL");
        mustStore = spooled();
      }
      const std::string operation = killedAt(out_);
      if (operation.empty()) break;  // past the run's last operation
      tried += " " + std::to_string(n) + ":" + operation;
      ++points;
      ServerProcess server(db_);
      ASSERT_TRUE(server.start(port_));
      sendSpools();
      const auto stored = storedEvents(db_);
      // Killed while spilling, the events still in memory are lost; each that reached
      // the spool whole is stored once. Killed while sending, all are.
      if (total(stored) != mustStore || doubled(stored) != 0 || (whileSending && mustStore != all)) {
        ++inconsistent;
        ADD_FAILURE() << (whileSending ? "sending" : "spilling") << ", killed at operation " << n << ": "
                      << total(stored) << " stored (" << doubled(stored) << " twice) of " << mustStore
                      << " spooled\n"
                      << layout_.log();
      }
    }
    std::cout << "broker " << (whileSending ? "sending" : "spilling") << ", killed at" << tried << "\n";
  }
  std::cout << "broker: " << points << " kill points tried, " << inconsistent << " inconsistent\n";
  EXPECT_GT(points, 4);
}

// A port that takes one connection into its backlog and is then closed: the library
// connects, loses its server, and keeps at shutdown all it was given.
std::string vanishingServer() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return "";
  }
  return "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "#" + std::to_string(listener);
}

// The tracking library in a process of its own: killed at file operation N (0: never)
// of its spool's writing at shutdown or of its sending at init. The child's exit code
// tells what it saw: 9 kept in the spool, 0 nothing left, -1 killed.
class LibraryKills : public SpoolKills {
 protected:
  static constexpr int kEvents = 400;

  int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -2;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }

  // Tracks kEvents with the server gone, and shuts down: they go to the spool.
  int spill(long killAt) {
    const std::string library = "libevsink-" + std::to_string(++loads_) + ".so";
    return inChild([&] {
      InstalledSink sink(layout_.dir(), library);
      std::string address = vanishingServer();
      if (!sink.error().empty() || address.empty()) return 100;
      const int listener = std::stoi(address.substr(address.find('#') + 1));
      address.resize(address.find('#'));
      ConnectionSettings s = senderSettings(address, 20);
      s.connect_timeout = 2000;
      s.queue_size = 10000;
      if (sink.init(&s) != 0) return 101;
      ::close(listener);
      if (killAt > 0) trelmon::platform::arm_file_fault(killAt, trelmon::platform::FileFault::kill, 0);
      for (int i = 0; i < kEvents; ++i) {
        trelmon::tt::Event e = flowEvent("kills", 3, static_cast<uint32_t>(1000 + i));
        e.transactionId = std::to_string(i);
        trelmon::tt::RecordHolder holder(e);
        if (sink.track(&s, &holder.record()) != 0) return 102;
      }
      return sink.shutdown(&s);
    });
  }

  // Starts a library with the server up, so that it sends the spool, and shuts it down
  // once the spool is empty.
  int send(long killAt, const std::string& address) {
    const std::string library = "libevsink-" + std::to_string(++loads_) + ".so";
    return inChild([&] {
      InstalledSink sink(layout_.dir(), library);
      if (!sink.error().empty()) return 100;
      if (killAt > 0) trelmon::platform::arm_file_fault(killAt, trelmon::platform::FileFault::kill, 0);
      ConnectionSettings s = senderSettings(address, 20);
      s.connect_timeout = 2000;
      if (sink.init(&s) != 0) return 101;
      // Watched without the platform's file functions: they would count.
      const bool sent = eventually([&] { return spoolFileCount() == 0; });
      const int rc = sink.shutdown(&s);
      return sent ? rc : 103;
    });
  }

  size_t spoolFileCount() const {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(evsinkSpool(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename();
      if (name[0] != '.' && it->path().extension() == ".spool") ++n;
    }
    return n;
  }

  int loads_ = 0;
};

TEST_F(LibraryKills, TrackingLibraryKilledAtAnySpoolFileOperationLosesNothingSpooledAndStoresNothingTwice) {
  freshRun();
  ASSERT_EQ(9, spill(0));
  ASSERT_EQ(kEvents, spooled());

  long points = 0, inconsistent = 0;
  for (const bool whileSending : {false, true}) {
    for (long n = 1; n <= 40; ++n) {
      freshRun();
      long long mustStore = 0;
      int rc = 0;
      if (whileSending) {
        ASSERT_EQ(9, spill(0));
        mustStore = spooled();
        ServerProcess server(db_);
        ASSERT_TRUE(server.start(port_));
        rc = send(n, server.address());
        server.stop(SIGTERM);
      } else {
        rc = spill(n);
        mustStore = spooled();
      }
      if (rc != -1) {
        EXPECT_EQ(rc, whileSending ? 0 : 9) << "ran past its last operation without a fault";
        break;
      }
      ++points;
      ServerProcess server(db_);
      ASSERT_TRUE(server.start(port_));
      // Records the header announced and the kill kept from the file are reported lost.
      const int sent = send(0, server.address());
      EXPECT_TRUE(sent == 0 || sent == 7) << sent;
      const auto stored = storedEvents(db_);
      if (total(stored) != mustStore || doubled(stored) != 0 || (whileSending && mustStore != kEvents)) {
        ++inconsistent;
        ADD_FAILURE() << (whileSending ? "sending" : "spilling") << ", killed at operation " << n << ": "
                      << total(stored) << " stored (" << doubled(stored) << " twice) of " << mustStore
                      << " spooled";
      }
    }
  }
  std::cout << "tracking library: " << points << " kill points tried, " << inconsistent << " inconsistent\n";
  EXPECT_GT(points, 4);
}

}  // namespace
