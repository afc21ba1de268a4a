// The event writer's two costs. send(): what a broker thread pays to hand an event
// over in multi-threaded mode, median per call with two producers against one.
// Delivery: events per second from the writer through the tracking library into
// ttserver (SQLite store) until all are stored, against the tracking library driven
// directly with the same records in the same run. Spool: with the server away, the
// bytes per second the writer moves into its spool, against plain write() of as many
// bytes into the same directory in the same run.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "binding/ThreadLibrary.h"
#include "events/EvsinkLib.h"
#include "events/SpoolRecord.h"
#include "events/TTEvent.h"
#include "events/TTEventWriter.h"
#include "events/ThreadExecutor.h"
#include "platform/library_names.h"
#include "server_process.h"
#include "support/ConfigManager.h"
#include "temp_root.h"
#include "waiting.h"

namespace ut = trelmon::domains::mb::userexit;
using trelmon::testing::build_dir;
using trelmon::testing::ServerProcess;
using trelmon::testing::TempRoot;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBatch = 16;  // sends timed together; the clock read is shared by them

ut::TTEvent::Text textOf(const std::string& value) {
  ut::TTEvent::Text text(new char[value.size() + 1]);
  std::memcpy(text.get(), value.c_str(), value.size() + 1);
  return text;
}

// Per-call nanoseconds of every batch of kBatch sends of events.
void timeSends(ut::TTEventWriter& writer, const std::vector<ut::TTEventWriter::EventPtr>& events,
               std::vector<double>& perCall, std::atomic<int>& ready, int producers) {
  ready.fetch_add(1);
  while (ready.load() < producers) {
  }
  perCall.reserve(events.size() / kBatch);
  for (size_t i = 0; i + kBatch <= events.size(); i += kBatch) {
    const auto start = Clock::now();
    for (size_t j = i; j < i + kBatch; ++j) writer.send(events[j]);
    perCall.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBatch);
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double percentile99(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() * 99 / 100];
}

// Median ns per send with this many producers, each sending perThread events of its
// own into a fresh writer whose queue holds them all (nothing is dropped, nothing sent).
void sendCost(int producers, int perThread, double& med, double& p99) {
  ut::Settings settings;
  settings.ttas = "tcp:127.0.0.1:1";  // nothing listens: the writer stays unconnected
  settings.queueLimit = static_cast<uint32_t>(producers * perThread);
  ut::TTEventWriter writer(settings);
  std::vector<std::vector<ut::TTEventWriter::EventPtr>> events(static_cast<size_t>(producers));
  for (auto& mine : events) {
    for (int i = 0; i < perThread; ++i) mine.emplace_back(new ut::TTEvent(3));
  }
  std::vector<std::vector<double>> perCall(static_cast<size_t>(producers));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back(timeSends, std::ref(writer), std::cref(events[static_cast<size_t>(p)]),
                         std::ref(perCall[static_cast<size_t>(p)]), std::ref(ready), producers);
  }
  for (std::thread& t : threads) t.join();
  std::vector<double> all;
  for (const auto& mine : perCall) all.insert(all.end(), mine.begin(), mine.end());
  med = median(all);
  p99 = percentile99(all);
}

// Events shaped like the exit's outgoing queue events; the lists that do not change
// from event to event are shared, as they are read-only once handed over.
std::vector<ut::TTEventWriter::EventPtr> sampleEvents(int count) {
  auto build = boost::shared_ptr<ut::TTValuesList>(new ut::TTValuesList);
  build->add("UserExitBuild", "1773", 4);
  auto context = boost::shared_ptr<ut::TTValuesList>(new ut::TTValuesList);
  context->add("ComponentName", "Sarnet Message Broker", 21);
  context->add("TransactionName", "OrderFlow", 9);
  context->add("ApplicationName", "group1", 6);
  context->add("ServerName", "host1", 5);
  std::vector<ut::TTEventWriter::EventPtr> events;
  events.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    ut::TTEventWriter::EventPtr event(new ut::TTEvent(3));
    event->setVerticalLinkId(textOf("FlowID=" + std::to_string(i / 10) + "-0123456789abcdef0123456789ab"));
    event->setTransactionData(build);
    event->setVerticalContext(context);
    auto stitch = boost::shared_ptr<ut::TTValuesList>(new ut::TTValuesList);
    const uint64_t id = static_cast<uint64_t>(i) + 1;
    stitch->add("ProcessID", "4242", 4);
    stitch->add("QueueName", "ORDERS.OUT", 10);
    stitch->add("ZKMBID", &id, 8);
    event->setHorizontalStitchIds(stitch);
    events.push_back(event);
  }
  return events;
}

long long storedCount(const std::string& db) {
  sqlite3* handle = nullptr;
  long long count = -1;
  if (sqlite3_open_v2((db + "/000001.block").c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 1000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT count(*) FROM events", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return count;
}

// Seconds from now until the store holds count events (polled every 10 ms), or -1.
double untilStored(const std::string& db, long long count, Clock::time_point start) {
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  while (Clock::now() < deadline) {
    if (storedCount(db) >= count) return std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

uint64_t spoolBytes(const std::string& dir) {
  uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".spool") bytes += entry.file_size();
  }
  return bytes;
}

// Seconds to write bytes into a new file of dir in blocks of 1 MiB, or -1.
double plainWrite(const std::string& dir, uint64_t bytes) {
  const std::string path = dir + "/plain.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return -1;
  const std::string block(1 << 20, 'x');
  const auto start = Clock::now();
  for (uint64_t done = 0; done < bytes;) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - done));
    const ssize_t n = ::write(fd, block.data(), length);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<uint64_t>(n);
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  std::filesystem::remove(path);
  return took;
}

// The server is away and one producer sends as fast as the writer lets it (it waits
// while the memory bound is nearly reached, so that nothing is refused) into a writer
// whose memory bound is small: the writer's thread moves the events into the spool.
// Prints events and bytes per second until every event was spooled or dropped,
// against plain write() of the same bytes.
void spoolRate(const std::string& dir, const std::vector<ut::TTEventWriter::EventPtr>& events) {
  ut::Settings settings;
  settings.ttas = "tcp:127.0.0.1:1";  // nothing listens
  settings.queueLimit = 20000;
  settings.spoolDir = dir;
  settings.spoolLimit = 8ull << 30;
  auto writer = boost::shared_ptr<ut::TTEventWriter>(new ut::TTEventWriter(settings));
  ut::ThreadExecutor executor;
  executor.execute(writer);
  const auto start = Clock::now();
  for (size_t i = 0; i < events.size(); ++i) {
    // Looked at every 256 events: reading the bound costs more than a send.
    if (i % 256 == 0) {
      while (writer->queuedEvents() >= settings.queueLimit - 1000) std::this_thread::yield();
    }
    writer->send(events[i]);
  }
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (writer->spooledEvents() + writer->droppedEvents() < events.size() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t spooled = writer->spooledEvents();
  const uint64_t dropped = writer->droppedEvents();
  const uint64_t bytes = spoolBytes(dir);
  writer->stop();
  executor.join();
  writer.reset();
  // The writer's thread's own work on the same events, on this thread alone: records
  // made and written in blocks of 1 MiB, as the spool does.
  double encodeAndWrite = -1;
  {
    const int fd = ::open((dir + "/records.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string block;
    block.reserve(2 << 20);
    const auto began = Clock::now();
    EventRecord record;
    bool ok = fd >= 0;
    for (size_t i = 0; ok && i < events.size(); ++i) {
      events[i]->fillRecord(&record);
      ut::appendSpoolRecord(record, block);
      if (block.size() >= (1 << 20) || i + 1 == events.size()) {
        ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
        block.clear();
      }
    }
    if (ok) encodeAndWrite = std::chrono::duration<double>(Clock::now() - began).count();
    if (fd >= 0) ::close(fd);
    std::filesystem::remove(dir + "/records.bin");
  }
  const double plain = plainWrite(dir, bytes);
  const double mbps = static_cast<double>(bytes) / took / 1e6;
  const double plainMbps = static_cast<double>(bytes) / plain / 1e6;
  std::printf("spool, server away: %llu events (%.1f MB) in %.3f s: %.0f events/s, %.0f MB/s "
              "(target >= 200 MB/s); refused at the memory bound: %llu\n",
              static_cast<unsigned long long>(spooled), static_cast<double>(bytes) / 1e6, took,
              static_cast<double>(spooled) / took, mbps, static_cast<unsigned long long>(dropped));
  std::printf("spool records made and written on one thread: %.0f MB/s\n",
              static_cast<double>(bytes) / encodeAndWrite / 1e6);
  std::printf("plain write() of as many bytes: %.0f MB/s; ratio spool / plain write: %.2f, records on one "
              "thread / plain write: %.2f\n",
              plainMbps, mbps / plainMbps, static_cast<double>(bytes) / encodeAndWrite / 1e6 / plainMbps);
  double load = 0;
  if (FILE* in = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(in, "%lf", &load) != 1) load = 0;
    std::fclose(in);
  }
  std::printf("load average while measured: %.1f on %u cores\n", load, std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
  const int perThread = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int deliveryCount = argc > 2 ? std::atoi(argv[2]) : 200000;
  TempRoot root;
  const std::string installDir = root.path() + "/inst";
  std::filesystem::create_directories(installDir + "/lib");
  std::filesystem::create_symlink(build_dir() + "/lib/" + trelmon::platform::kTrackingLibraryFile,
                                  installDir + "/lib/" + trelmon::platform::kTrackingLibraryFile);
  ut::ThreadLibrary::bind(build_dir());
  if (!ut::EvsinkLib::load(installDir)) {
    std::fprintf(stderr, "writer_bench: no tracking library in %s/lib\n", build_dir().c_str());
    return 1;
  }

  double med1 = 0, p991 = 0, med2 = 0, p992 = 0;
  sendCost(1, perThread, med1, p991);
  sendCost(2, perThread, med2, p992);
  std::printf("send, 1 producer:  median %.1f ns, p99 %.1f ns per call\n", med1, p991);
  std::printf("send, 2 producers: median %.1f ns, p99 %.1f ns per call (target: median <= 150 ns)\n", med2, p992);
  std::printf("ratio 2 producers / 1 producer (median): %.2f\n", med2 / med1);

  // Delivery: the same records through the tracking library directly, then through
  // the writer, each into a fresh server and store.
  const std::vector<ut::TTEventWriter::EventPtr> events = sampleEvents(deliveryCount);
  double direct = -1;
  {
    const std::string db = root.path() + "/direct.db";
    ServerProcess server(db);
    if (!server.start()) return 1;
    const std::string address = server.address();
    ConnectionSettings settings{};
    settings.server = address.c_str();
    settings.connect_timeout = 5000;
    settings.connect_retry_interval = 5000;
    settings.queue_size = 1000;
    if (ut::EvsinkLib::WOKA_init(&settings) != 0) return 1;
    const auto start = Clock::now();
    for (const auto& event : events) {
      EventRecord record;
      event->fillRecord(&record);
      if (!trelmon::testing::trackUntilAccepted(
              [&] { return ut::EvsinkLib::WOKA_track(&settings, &record); })) {
        std::fprintf(stderr, "writer_bench: the tracking library refused an event for too long\n");
        return 1;
      }
    }
    const double took = untilStored(db, deliveryCount, start);
    ut::EvsinkLib::WOKA_shutdown(&settings);
    server.stop(SIGTERM);
    if (took > 0) direct = deliveryCount / took;
  }
  double viaWriter = -1;
  uint64_t dropped = 0;
  long long stored = 0;
  {
    const std::string db = root.path() + "/writer.db";
    ServerProcess server(db);
    if (!server.start()) return 1;
    ut::Settings settings;
    settings.ttas = server.address();
    settings.queueLimit = static_cast<uint32_t>(deliveryCount);  // the producer outruns any server
    auto writer = boost::shared_ptr<ut::TTEventWriter>(new ut::TTEventWriter(settings));
    ut::ThreadExecutor executor;
    executor.execute(writer);
    const auto start = Clock::now();
    for (const auto& event : events) writer->send(event);
    const double took = untilStored(db, deliveryCount, start);
    writer->stop();
    executor.join();
    dropped = writer->droppedEvents();
    writer.reset();
    server.stop(SIGTERM);
    stored = storedCount(db);
    if (took > 0) viaWriter = deliveryCount / took;
  }
  std::printf("delivery, tracking library driven directly: %.0f events/s\n", direct);
  std::printf("delivery, driven by the writer: %.0f events/s (target >= 100000; stored %lld of %d, dropped %llu)\n",
              viaWriter, stored, deliveryCount, static_cast<unsigned long long>(dropped));
  std::printf("ratio writer / direct: %.2f\n", viaWriter / direct);
  std::filesystem::create_directories(root.path() + "/spool");
  spoolRate(root.path() + "/spool", events);
  ut::EvsinkLib::unload();
  return stored == deliveryCount && dropped == 0 ? 0 : 1;
}
