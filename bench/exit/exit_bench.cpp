// exit_bench: CPU time per message that the user exit adds to a broker, and how
// throughput grows from one broker thread to two. Reference flow: queue input, a
// compute node, a queue output in "list" mode with three destinations, node
// completion, transaction event: five events a message. Default settings (level
// ERROR, trace off, the writer on its own thread), ttserver receiving. The baseline
// is the same broker run without any exit, in the same process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corbel/control.h"
#include "exit_library.h"
#include "model.h"
#include "platform/registry.h"
#include "scenario.h"
#include "ttstore/store.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const char* kReferenceFlow = R"({"flows": [{
  "name": "Reference",
  "nodes": [
    {"name": "In", "type": "ComOrvikZKInputNode", "attributes": {"queueName": "IN.Q"}},
    {"name": "Compute", "type": "ComOrvikComputeNode"},
    {"name": "Out", "type": "ComOrvikZKOutputNode",
     "attributes": {"destinationMode": "list", "queueName": "OUT.Q"}}],
  "connections": [["In", "Compute"], ["Compute", "Out"]],
  "message": {
    "zkmd": {"msgId": "MSG-000000000001", "correlId": "CORR-1", "putDate": "2026-12-12",
             "putTime": "09:30:00.00"},
    "body": "<Order><Id>1</Id></Order>",
    "destinations": [{"queueName": "A", "queueManagerName": "QM2"}, {"queueName": "B"},
                     {"queueName": "C", "queueManagerName": "QM3"}]}
}]})";
constexpr long kEventsPerMessage = 5;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Figures {
  double cpuMicros;       // CPU time per message, the exit's own threads included
  double perSecond;       // messages per second through the broker threads
  double deliveredPerSecond;  // messages per second until ttserver stored every event
  double brokerCpuMicros;  // CPU time per message of the broker threads alone
};

double cpuSeconds() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
  struct timespec t {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Events in the store so far: a session's events are stored only in sequence, so its
// mark is how many it has stored. Cheap to read, unlike the transactions themselves.
long storedEvents(const std::string& db) {
  long stored = 0;
  try {
    for (const auto& mark : trelmon::tt::openSqliteStore(db)->sessionMarks()) {
      stored += static_cast<long>(mark.second);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exit_bench: cannot read the store: %s\n", e.what());
  }
  return stored;
}

// Runs messages in all, shared among the threads: one and two threads do the same
// work, so that the writer's schedule is the same in both (it wakes when the queue
// is half full, which twice the events would reach in the middle of the run and a
// single share only at its end). With the exit (exits not empty), the figures run
// until the store holds every event, so the writer's delivery is part of them; the
// store is read from this process only between polls.
Figures measure(const brokersim::Model& model, const brokersim::Exits& exits, int threads,
                long messages, const std::string& db, long* expected) {
  // The tracking server finishes what the last run gave it (its commits and
  // checkpoints) before this run starts, so that it does not share the cores with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const bool withExit = exits.size() > 0;
  const auto wall0 = std::chrono::steady_clock::now();
  brokersim::RunResult r = brokersim::run(model, exits, threads, messages / threads);
  Figures f{0, static_cast<double>(r.messages) / r.wallSeconds, 0,
            r.brokerCpuSeconds * 1e6 / static_cast<double>(r.messages)};
  double cpu = r.cpuSeconds;
  if (withExit) {
    *expected += r.messages * kEventsPerMessage;
    // The store reads below are the benchmark's own work: their CPU time (this
    // thread's, while it reads) is taken out of the figures.
    const double cpu0 = cpuSeconds();
    double pollCpu = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      const double t0 = threadCpuSeconds();
      const long stored = storedEvents(db);
      pollCpu += threadCpuSeconds() - t0;
      if (stored >= *expected || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    cpu += cpuSeconds() - cpu0 - pollCpu;
  }
  f.deliveredPerSecond = static_cast<double>(r.messages) /
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  f.cpuMicros = cpu * 1e6 / static_cast<double>(r.messages);
  return f;
}

// Each field's lowest value over the runs. Work beside the benchmark only adds to a
// run's CPU time (through caches evicted and cores shared), so on a busy machine the
// lowest is the steadier figure for comparing two builds.
Figures lowest(const std::vector<Figures>& runs) {
  Figures low = runs.front();
  for (const Figures& f : runs) {
    low.cpuMicros = std::min(low.cpuMicros, f.cpuMicros);
    low.brokerCpuMicros = std::min(low.brokerCpuMicros, f.brokerCpuMicros);
  }
  return low;
}

// Each field's median over the runs.
Figures median(std::vector<Figures> runs) {
  auto middle = [&runs](double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : runs) values.push_back(f.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  return Figures{middle(&Figures::cpuMicros), middle(&Figures::perSecond),
                 middle(&Figures::deliveredPerSecond), middle(&Figures::brokerCpuMicros)};
}

}  // namespace

int main(int argc, char** argv) {
  const long messages = argc > 1 ? std::atol(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const char* buildEnv = std::getenv("TRELMON_BUILD_DIR");
  const std::string build = buildEnv != nullptr ? buildEnv : fs::canonical("/proc/self/exe").parent_path().parent_path().string();
  char pattern[] = "/tmp/trelmon-exit-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  setenv("TRELMON_ROOT", (dir + "/root").c_str(), 1);
  const std::string install = dir + "/install";
  fs::create_directories(install + "/lib/1");
  fs::create_directories(install + "/config");
  fs::create_directories(install + "/log");
  for (const char* l : {"libflowtap.so", "libmtcompat.so", "libevsink.so"}) {
    fs::create_symlink(build + "/lib/" + l, install + "/lib/" + l);
  }
  fs::create_symlink(build + "/lib/libQAVOCommonShared.so", install + "/lib/1/libQAVOCommonShared.so");
  std::ofstream(install + "/config/qavozkexits.cfg") << "SharedBuildNumber=1\n";
  {
    namespace reg = trelmon::platform;
    reg::RegistryKey* key = nullptr;
    reg::registry_create_key(nullptr, "SOFTWARE\\Orvik\\Halden\\Quorel\\Sarnet Message Broker", &key);
    reg::registry_set_string(key, "InstallDir", install);
    reg::registry_close_key(key);
  }

  // ttserver on a free loopback port.
  const std::string serverOut = dir + "/ttserver.out", db = dir + "/events.db";
  std::string ttserver = build + "/bin/ttserver", listen = "tcp:127.0.0.1:0";
  char* serverArgs[] = {ttserver.data(), const_cast<char*>("--listen"), listen.data(),
                        const_cast<char*>("--db"), const_cast<char*>(db.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, serverOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t server = -1;
  if (posix_spawn(&server, serverArgs[0], &actions, nullptr, serverArgs, environ) != 0) {
    std::fprintf(stderr, "exit_bench: cannot start %s\n", ttserver.c_str());
    return 1;
  }
  const std::string listening = "listening on tcp:127.0.0.1:";
  std::string text, port;
  for (int i = 0;; ++i) {
    text = slurp(serverOut);
    const size_t at = text.find(listening);
    const size_t end = at == std::string::npos ? at : text.find(',', at);
    if (end != std::string::npos) {
      port = text.substr(at + listening.size(), end - at - listening.size());
      break;
    }
    if (i > 3000) {
      std::fprintf(stderr, "exit_bench: ttserver did not start: %s\n", text.c_str());
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ofstream(install + "/config/broxqavo.cfg")
      << "ttas.address=tcp:127.0.0.1:" << port << "\nqavo.zk.InstallDir=" << install << "\n";

  corbel::setBrokerNames(u"BRK1", u"main", u"QM1");
  brokersim::Model model(brokersim::parseScenario(kReferenceFlow, "reference"));
  brokersim::ExitLibrary exit;
  if (!exit.load(install + "/lib/libflowtap.so")) {
    std::fprintf(stderr, "exit_bench: %s\n", exit.error().c_str());
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return 1;
  }

  // The exit is initialised once and stays so across the runs, as in a broker, which
  // initialises its exits when it starts; the runs without it simply call no exit.
  exit.initialize();
  const brokersim::Exits exits = brokersim::Exits::registered();
  const brokersim::Exits none;
  long expected = 0;
  // Warm-up: every configuration once, so that the rounds start from a process that
  // has run each of them (threads' heaps, the exit's memory, the server's store)
  // rather than the first paying for it.
  for (const brokersim::Exits* called : {&none, &exits}) {
    for (int threads : {1, 2}) measure(model, *called, threads, messages, db, &expected);
  }
  // Rounds of the four runs, interleaved so that a passing disturbance of the
  // machine touches every figure alike; each figure is the median of its rounds.
  std::vector<Figures> base1s, base2s, exit1s, exit2s;
  for (int round = 0; round < rounds; ++round) {
    base1s.push_back(measure(model, none, 1, messages, db, &expected));
    base2s.push_back(measure(model, none, 2, messages, db, &expected));
    exit1s.push_back(measure(model, exits, 1, messages, db, &expected));
    exit2s.push_back(measure(model, exits, 2, messages, db, &expected));
    if (std::getenv("EXIT_BENCH_ROUNDS") != nullptr) {
      std::printf("  round %d: messages/s %.0f %.0f %.0f %.0f\n", round + 1, base1s.back().perSecond,
                  base2s.back().perSecond, exit1s.back().perSecond, exit2s.back().perSecond);
    }
  }
  // The broker calls a message costs with the exit and without, counted by the
  // stand-in broker over one more run of each on one thread.
  auto callsPerMessage = [&](const brokersim::Exits& called) {
    corbel::resetCallCounts();
    measure(model, called, 1, messages, db, &expected);
    uint64_t calls = 0;
    for (size_t i = 0; i < static_cast<size_t>(corbel::Function::Count); ++i) {
      calls += corbel::callCount(static_cast<corbel::Function>(i));
    }
    return static_cast<double>(calls) / static_cast<double>(messages);
  };
  const double callsWithExit = callsPerMessage(exits), callsWithout = callsPerMessage(none);
  const Figures base1 = median(base1s), base2 = median(base2s);
  const Figures exit1 = median(exit1s), exit2 = median(exit2s);
  exit.unload();
  kill(server, SIGTERM);
  int status = 0;
  waitpid(server, &status, 0);
  const long stored = storedEvents(db);
  const long sent = expected;

  const double added = exit1.cpuMicros - base1.cpuMicros;
  std::printf("reference flow, %ld messages a run (on one thread or shared by two), %ld events "
              "a message, median of %d rounds\n",
              messages, kEventsPerMessage, rounds);
  std::printf("  CPU per message: the whole process (broker threads alone)\n");
  std::printf("  without exit, 1 thread : %6.2f (%6.2f) us  %7.0f messages/s\n", base1.cpuMicros,
              base1.brokerCpuMicros, base1.perSecond);
  std::printf("  without exit, 2 threads: %6.2f (%6.2f) us  %7.0f messages/s  %.2fx one thread\n",
              base2.cpuMicros, base2.brokerCpuMicros, base2.perSecond, base2.perSecond / base1.perSecond);
  std::printf("  with exit,    1 thread : %6.2f (%6.2f) us  %7.0f messages/s  (%.0f/s until stored, "
              "%.2fx the broker thread's rate)\n",
              exit1.cpuMicros, exit1.brokerCpuMicros, exit1.perSecond, exit1.deliveredPerSecond,
              exit1.deliveredPerSecond / exit1.perSecond);
  std::printf("  with exit,    2 threads: %6.2f (%6.2f) us  %7.0f messages/s  (%.0f/s until stored)"
              "  %.2fx one thread\n",
              exit2.cpuMicros, exit2.brokerCpuMicros, exit2.perSecond, exit2.deliveredPerSecond,
              exit2.perSecond / exit1.perSecond);
  // Two broker threads on a machine of two cores share them with the exit's own
  // threads and ttserver, so their wall rate says little about scaling. What does not
  // depend on the cores is each broker thread's CPU per message: with a core of its
  // own for each broker thread, two threads pass 2 x (CPU a message on one thread) /
  // (CPU a message on two) times one thread's messages; contention between them
  // (locks, shared cache lines) shows as more CPU a message on two.
  std::printf("  two threads, each with a core of its own (from broker-thread CPU a message): "
              "%.2fx one thread with the exit (target 1.8x), %.2fx without\n",
              2 * exit1.brokerCpuMicros / exit2.brokerCpuMicros,
              2 * base1.brokerCpuMicros / base2.brokerCpuMicros);
  std::printf("  added by the exit, 1 thread: %.2f us CPU/message in all (target 7), %.2f us/event, "
              "%.2fx the broker alone; on the broker thread %.2f us/message (target 3)\n",
              added, added / kEventsPerMessage, exit1.cpuMicros / base1.cpuMicros,
              exit1.brokerCpuMicros - base1.brokerCpuMicros);
  const Figures low1 = lowest(base1s), lowExit1 = lowest(exit1s);
  std::printf("  lowest of the rounds, 1 thread: without exit %.2f (%.2f) us, with exit %.2f (%.2f) "
              "us; added %.2f us in all, %.2f us on the broker thread\n",
              low1.cpuMicros, low1.brokerCpuMicros, lowExit1.cpuMicros, lowExit1.brokerCpuMicros,
              lowExit1.cpuMicros - low1.cpuMicros, lowExit1.brokerCpuMicros - low1.brokerCpuMicros);
  std::printf("  stand-in broker calls a message: %.1f with the exit, %.1f without\n",
              callsWithExit, callsWithout);
  std::printf("  events sent %ld, stored %ld%s\n", sent, stored, sent == stored ? "" : "  (EVENTS LOST)");
  std::printf("  machine: %u hardware threads\n", std::thread::hardware_concurrency());
  if (std::getenv("EXIT_BENCH_KEEP") == nullptr) fs::remove_all(dir); else std::printf("  kept %s\n", dir.c_str());
  return sent == stored ? 0 : 1;
}
