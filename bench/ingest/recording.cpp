// Records the plug-in's events from a brokersim run, and copies them under fresh ids.
#include "recording.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server_process.h"
#include "ttstore/store.h"

namespace ingest {
namespace {

using trelmon::tt::Event;

int runProgram(const std::vector<std::string>& argv, const std::string& out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint64_t storedEvents(const std::string& db) {
  uint64_t n = 0;
  for (const auto& mark : trelmon::tt::openSqliteStore(db)->sessionMarks()) n += mark.second;
  return n;
}

// An installation over the build tree whose plug-in sends to address.
std::string layInstallation(const std::string& build, const std::string& install, const std::string& address) {
  namespace fs = std::filesystem;
  for (const char* d : {"/bin", "/lib/1", "/config", "/log"}) fs::create_directories(install + d);
  std::error_code ec;
  for (const char* lib : {"flowtap", "mtcompat", "evsink", "corbel", "trelplat"}) {
    std::string name = std::string("lib") + lib + ".so";
    fs::create_symlink(build + "/lib/" + name, install + "/lib/" + name, ec);
    if (ec) return "cannot link " + name + ": " + ec.message();
  }
  fs::create_symlink(build + "/lib/libQAVOCommonShared.so", install + "/lib/1/libQAVOCommonShared.so", ec);
  if (ec) return "cannot link the shared sequence library: " + ec.message();
  if (runProgram({build + "/bin/regtool", "set", "SOFTWARE\\Orvik\\Halden\\Quorel\\Sarnet Message Broker",
                  "InstallDir", "--string", install}, install + "/regtool.out") != 0)
    return "regtool could not set InstallDir";
  std::ofstream(install + "/config/broxqavo.cfg")
      << "logging.level=error\nttas.address=" << address << "\nqavo.zk.InstallDir=" << install << "\n";
  std::ofstream(install + "/config/qavozkexits.cfg") << "SharedBuildNumber=1\n";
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
  if (copy == 0 || length == 0) return;
  uint64_t h = mix(std::string_view(whole).substr(at, length), copy);
  size_t n = std::min<size_t>(12, length);
  for (size_t i = 0; i < n; ++i, h >>= 4) whole[at + length - 1 - i] = "0123456789abcdef"[h & 15];
}

}  // namespace

std::vector<Event> recordPluginEvents(const std::string& build, const std::string& source, const std::string& work,
                                      long messages, std::string& why) {
  const std::string db = work + "/recorded.db";
  {
    trelmon::testing::ServerProcess server(db);
    if (!server.start()) {
      why = "ttserver did not start: " + server.startLine();
      return {};
    }
    const std::string install = work + "/install";
    if (why = layInstallation(build, install, server.address()); !why.empty()) return {};
    const std::string examples = source + "/peers/brokersim/examples/";
    std::vector<std::string> argv = {build + "/bin/brokersim", "--threads", "2", "--messages",
                                     std::to_string(messages)};
    for (const auto& entry : std::filesystem::directory_iterator(examples))
      if (entry.path().extension() == ".json") argv.push_back(entry.path().string());
    if (int rc = runProgram(argv, work + "/brokersim.out"); rc != 0) {
      why = "brokersim ended with " + std::to_string(rc) + " (see " + work + "/brokersim.out)";
      return {};
    }
    // The server commits what it was sent; wait until the count stops rising.
    uint64_t last = 0;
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
  std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::vector<Event> events;
  events.reserve(stored.size());
  for (auto& se : stored) events.push_back(std::move(se.event));
  if (events.empty()) why = "the recording run stored no events";
  return events;
}

Event copyOf(const Event& event, unsigned long copy) {
  Event e = event;
  constexpr std::string_view flowPrefix = "FlowID=", sfidPrefix = "SFID=";
  if (e.verticalLinkId.compare(0, flowPrefix.size(), flowPrefix) == 0)
    refresh(e.verticalLinkId, flowPrefix.size(), e.verticalLinkId.size() - flowPrefix.size(), copy);
  if (e.horizontalLinkId.compare(0, sfidPrefix.size(), sfidPrefix) == 0) {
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
  for (unsigned long copy = first; out.size() < count; ++copy)
    for (const Event& e : sample) {
      if (out.size() == count) break;
      out.push_back(copyOf(e, copy));
    }
  return out;
}

}  // namespace ingest
