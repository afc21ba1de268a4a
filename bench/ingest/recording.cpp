// Records the plug-in's events from a brokersim run, and copies them under fresh ids.
#include "recording.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "install_layout.h"
#include "server_process.h"
#include "ttstore/store.h"

namespace ingest {
namespace {

using trelmon::tt::Event;

// Sums the second value of every session mark in the store at db, which the wait loop below polls
// as the number of events committed so far.
uint64_t storedEvents(const std::string& db) {
  uint64_t n = 0;
  for (const auto& mark : trelmon::tt::openSqliteStore(db)->sessionMarks()) n += mark.second;
  return n;
}

// An installation over the build tree whose plug-in sends to address.
std::string layInstallation(const std::string& install, const std::string& address) {
  trelmon::testing::InstallLayout layout;
  // A non-empty reason from create is passed back as this function's result, and configure runs
  // only after create succeeded.
  if (std::string why = layout.create(install, install); !why.empty()) return why;
  layout.configure(address);
  return "";
}

// 64-bit FNV-1a, mixed with the copy number.
uint64_t mix(std::string_view bytes, unsigned long copy) {
  uint64_t h = 1469598103934665603ull ^ (copy * 0x9E3779B97F4A7C15ull);
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Replaces the last (at most 12) bytes of part with hex digits of its mix.
void refresh(std::string& whole, size_t at, size_t length, unsigned long copy) {
  // Copy 0 leaves every byte as it was, so copy 0 of an event equals the event itself.
  if (copy == 0 || length == 0) return;
  uint64_t h = mix(std::string_view(whole).substr(at, length), copy);
  // A 20-byte part gets its last 12 bytes replaced and a 5-byte part all 5, so the length and the
  // untouched leading bytes stay as they were.
  size_t n = std::min<size_t>(12, length);
  // Each step writes the low 4 bits of h and shifts them out, so the lowest digit of the mix lands
  // on the last byte.
  for (size_t i = 0; i < n; ++i, h >>= 4) whole[at + length - 1 - i] = "0123456789abcdef"[h & 15];
}

}  // namespace

std::vector<Event> recordPluginEvents(const std::string& build, const std::string& source, const std::string& work,
                                      long messages, std::string& why) {
  const std::string db = work + "/recorded.db";
  {
    // The server lives only in this block, so it is gone before the store is reopened for reading
    // below.
    trelmon::testing::ServerProcess server(db);
    if (!server.start()) {
      why = "ttserver did not start: " + server.startLine();
      return {};
    }
    const std::string install = work + "/install";
    if (why = layInstallation(install, server.address()); !why.empty()) return {};
    const std::string examples = source + "/peers/brokersim/examples/";
    std::vector<std::string> argv = {build + "/bin/brokersim", "--threads", "2", "--messages",
                                     std::to_string(messages)};
    for (const auto& entry : std::filesystem::directory_iterator(examples))
      if (entry.path().extension() == ".json") argv.push_back(entry.path().string());
    if (int rc = trelmon::testing::runCommand(argv, work + "/brokersim.out"); rc != 0) {
      std::ifstream out(work + "/brokersim.out");
      std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
      // Only the last 2000 characters of the output are kept in the reason, marked by a leading
      // "...".
      if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
      why = "brokersim ended with " + std::to_string(rc) + ":\n" + text;
      return {};
    }
    // The server commits what it was sent; wait until the count stops rising.
    uint64_t last = 0;
    // Ends only after 10 consecutive 100 ms polls see the same count, so at least a second with no
    // new commits.
    for (int quiet = 0; quiet < 10;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      uint64_t now = storedEvents(db);
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    server.stop(SIGTERM);
  }
  auto store = trelmon::tt::openSqliteStore(db);
  std::vector<trelmon::tt::StoredEvent> stored;
  for (const auto& t : store->listTransactions({})) {
    auto full = store->transaction(t.flowId);
    if (full) std::move(full->events.begin(), full->events.end(), std::back_inserter(stored));
  }
  // Sorting by the stored id restores the store's own event order, whatever order the transactions
  // were listed in.
  std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::vector<Event> events;
  events.reserve(stored.size());
  for (auto& se : stored) events.push_back(std::move(se.event));
  // The empty vector is still returned, and why tells the caller the recording failed.
  if (events.empty()) why = "the recording run stored no events";
  return events;
}

Event copyOf(const Event& event, unsigned long copy) {
  Event e = event;
  constexpr std::string_view flowPrefix = "FlowID=", sfidPrefix = "SFID=";
  if (e.verticalLinkId.compare(0, flowPrefix.size(), flowPrefix) == 0)
    refresh(e.verticalLinkId, flowPrefix.size(), e.verticalLinkId.size() - flowPrefix.size(), copy);
  if (e.horizontalLinkId.compare(0, sfidPrefix.size(), sfidPrefix) == 0) {
    // The SFID value runs up to the first comma, or to the end when there is none, so later fields
    // keep their bytes.
    size_t end = e.horizontalLinkId.find(',');
    if (end == std::string::npos) end = e.horizontalLinkId.size();
    refresh(e.horizontalLinkId, sfidPrefix.size(), end - sfidPrefix.size(), copy);
  }
  for (auto& v : e.horizontalStitchIds)
    if (v.name == "MessageID" || v.name == "ZKMBID") refresh(v.bytes, 0, v.bytes.size(), copy);
  return e;
}

std::vector<Event> workload(const std::vector<Event>& sample, size_t count, unsigned long first) {
  std::vector<Event> out;
  out.reserve(count);
  // Copies run from first upward and the last one may be cut short: a 3-event sample with count 7
  // and first 5 yields copies 5, 5, 5, 6, 6, 6, 7.
  for (unsigned long copy = first; out.size() < count; ++copy)
    for (const Event& e : sample) {
      if (out.size() == count) break;
      out.push_back(copyOf(e, copy));
    }
  return out;
}

}  // namespace ingest
