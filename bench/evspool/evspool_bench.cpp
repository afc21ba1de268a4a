// The tracking library's spool, measured in one run against its baselines:
//   write:  a shutdown with the server gone keeps N events in the spool (MB/s of spool
//           file), against write + fdatasync of the same bytes into the same directory;
//   resend: a later library sends that spool to ttserver until confirmed (events/s),
//           against live delivery of N events (init, track, shutdown once acknowledged).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "waiting.h"
#include "installed_sink.h"
#include "server_process.h"
#include "temp_root.h"
#include "tt_samples.h"
#include "ttwire.h"

using namespace trelmon::testing;
using namespace trelmon::tt;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kEvents = 60000;  // within one settings object's queue (at most 65535)

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

ConnectionSettings settingsFor(const std::string& address) {
  ConnectionSettings s = senderSettings(address, 20);
  s.queue_size = kEvents;
  return s;
}

bool trackAll(InstalledSink& sink, ConnectionSettings& s, const std::vector<std::unique_ptr<RecordHolder>>& records) {
  for (const auto& r : records)
    if (sink.track(&s, &r->record()) != 0) return false;
  return true;
}

// Seconds to write bytes to a new file in dir and make them durable.
double plainWrite(const std::string& dir, const std::string& bytes) {
  const std::string path = dir + "/plain.bin";
  auto start = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (size_t done = 0; fd >= 0 && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, 1 << 20));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (fd >= 0) {
    ::fdatasync(fd);
    ::close(fd);
  }
  double took = seconds(Clock::now() - start);
  ::unlink(path.c_str());
  return took;
}

}  // namespace

int main() {
  TempRoot root;
  const std::string install = root.path() + "/install";
  const std::string spool = install + "/spool/evsink";
  std::vector<std::unique_ptr<RecordHolder>> records;
  for (int i = 0; i < kEvents; ++i) records.push_back(std::make_unique<RecordHolder>(sampleEvent(i)));

  ServerProcess server(root.path() + "/events.db");
  if (!server.start()) return std::fprintf(stderr, "ttserver did not start\n"), 1;
  const std::string address = server.address();
  int copies = 0;
  auto library = [&] { return std::make_unique<InstalledSink>(install, "libevsink-" + std::to_string(++copies) + ".so"); };

  // Live delivery: the baseline of the resend.
  auto live = library();
  ConnectionSettings s = settingsFor(address);
  auto start = Clock::now();
  if (!live->error().empty() || live->init(&s) != 0 || !trackAll(*live, s, records) || live->shutdown(&s) != 0)
    return std::fprintf(stderr, "live delivery failed %s\n", live->error().c_str()), 1;
  const double liveSeconds = seconds(Clock::now() - start);

  // The server goes; a shutdown keeps every event in the spool.
  auto writer = library();
  if (writer->init(&s) != 0) return std::fprintf(stderr, "init failed\n"), 1;
  server.stop(SIGKILL);
  if (!trackAll(*writer, s, records)) return std::fprintf(stderr, "track failed\n"), 1;
  start = Clock::now();
  const int32_t closed = writer->shutdown(&s);
  const double writeSeconds = seconds(Clock::now() - start);
  if (closed != 9 || writer->counts().spooled != kEvents) return std::fprintf(stderr, "not spooled (%d)\n", closed), 1;
  std::string bytes;
  for (const auto& entry : fs::directory_iterator(spool)) {
    std::ifstream in(entry.path(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const double plainSeconds = plainWrite(spool, bytes);

  // A later library sends the spool.
  if (!server.start(server.port())) return std::fprintf(stderr, "ttserver did not restart\n"), 1;
  auto resender = library();
  start = Clock::now();
  if (resender->init(&s) != 0) return std::fprintf(stderr, "init failed\n"), 1;
  if (!eventually([&] { return resender->counts().resent == kEvents; }, std::chrono::seconds(600)))
    return std::fprintf(stderr, "spool not resent\n"), 1;
  const double resendSeconds = seconds(Clock::now() - start);
  resender->shutdown(&s);
  server.stop(SIGTERM);

  const double mb = static_cast<double>(bytes.size()) / 1e6;
  std::printf("events: %d, spool file %.1f MB\n", kEvents, mb);
  std::printf("spool write at shutdown:  %8.1f MB/s  (%.0f events/s, shutdown %.3f s)\n", mb / writeSeconds,
              kEvents / writeSeconds, writeSeconds);
  std::printf("plain write + fdatasync:  %8.1f MB/s\n", mb / plainSeconds);
  std::printf("  ratio spool/plain:      %8.2f\n", plainSeconds / writeSeconds);
  std::printf("resend until confirmed:   %8.0f events/s\n", kEvents / resendSeconds);
  std::printf("live delivery:            %8.0f events/s\n", kEvents / liveSeconds);
  std::printf("  ratio resend/live:      %8.2f\n", liveSeconds / resendSeconds);
  return 0;
}
