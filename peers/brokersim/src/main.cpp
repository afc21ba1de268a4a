// brokersim: a message broker for corbel's in-memory model. Loads a user-exit
// library as the broker does and passes the messages of scenario files through it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corbel/control.h"
#include "exit_library.h"
#include "model.h"
#include "run_counts.h"
#include "scenario.h"

namespace {

// SCENARIOS.md beside the examples: share/brokersim/examples/ of an installation, or
// examples/ of a demo layout, found from where this program is.
std::string scenariosGuide() {
  std::string self(4096, '\0');
  // readlink writes no terminator and fails with -1, so the length it returns decides the string.
  // A failure leaves self empty.
  const ssize_t n = ::readlink("/proc/self/exe", &self[0], self.size() - 1);
  self.resize(n > 0 ? static_cast<size_t>(n) : 0);
  // Keeps what comes before the last "/bin/": /opt/bs/bin/brokersim gives /opt/bs. Without "/bin/"
  // the whole path is kept.
  const std::string prefix = self.substr(0, self.rfind("/bin/"));
  // The installation layout is tried before the demo layout, and the first readable file wins.
  for (const char* beside : {"/share/brokersim/examples/SCENARIOS.md", "/examples/SCENARIOS.md"}) {
    if (!prefix.empty() && ::access((prefix + beside).c_str(), R_OK) == 0) return prefix + beside;
  }
  return "share/brokersim/examples/SCENARIOS.md of the installation";
}

void usage(FILE* out) {
  std::fprintf(out,
      "usage: brokersim [--exit PATH | --no-exit] [--threads N] [--messages N] SCENARIO...\n"
      "\n"
      "Loads a user-exit library as the broker does (local scope, bipInitializeUserExits),\n"
      "passes the messages of each scenario file through its flows on the scenario's\n"
      "threads, calls the registered exits at the four points of every message, then\n"
      "bipTerminateUserExits. Prints messages per second and CPU time per message, then\n"
      "what became of the events: the tracking library's counts, the plug-in's summary\n"
      "from its log and what waits in its spool.\n"
      "\n"
      "  --exit PATH     the user-exit library to load; without it, <InstallDir>/lib/\n"
      "                  libflowtap.so from the registry value InstallDir\n"
      "  --no-exit       load nothing: the same scenarios without any user exit\n"
      "  --threads N     override the scenarios' thread counts\n"
      "  --messages N    override the scenarios' message counts (per thread)\n"
      "\n"
      "The scenario format, the node types and the destination modes are described in\n"
      "%s\n",
      scenariosGuide().c_str());
}

bool number(const char* text, long low, long high, long* out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // The whole text must be a decimal number within [low, high]: "12x", "" and out-of-range values
  // are refused, and *out is left as it was.
  if (end == text || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

void report(const char* what, const brokersim::RunResult& r) {
  // Zero wall time or zero messages give 0 instead of a division by zero.
  const double perSecond = r.wallSeconds > 0 ? static_cast<double>(r.messages) / r.wallSeconds : 0;
  // For example, 0.5 s of CPU over 2000 messages gives 250 us per message.
  const double cpuMicros = r.messages > 0 ? r.cpuSeconds * 1e6 / static_cast<double>(r.messages) : 0;
  std::printf("brokersim: %s: %ld messages in %.3f s: %.0f messages/s, %.1f us CPU per message\n",
              what, r.messages, r.wallSeconds, perSecond, cpuMicros);
}

}  // namespace

int main(int argc, char** argv) {
  std::string exitPath;
  bool noExit = false;
  // 0 threads and -1 messages mean that each scenario's own count is used.
  long threads = 0, messages = -1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if (arg == "--no-exit") {
      noExit = true;
    } else if (arg == "--exit" && i + 1 < argc) {
      exitPath = argv[++i];
    } else if (arg == "--threads" && i + 1 < argc) {
      if (!number(argv[++i], 1, 256, &threads)) {
        std::fprintf(stderr, "brokersim: --threads takes 1 to 256\n");
        return 2;
      }
    } else if (arg == "--messages" && i + 1 < argc) {
      if (!number(argv[++i], 0, 100000000L, &messages)) {
        std::fprintf(stderr, "brokersim: --messages takes 0 to 100000000\n");
        return 2;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "brokersim: unknown option %s\n", arg.c_str());
      usage(stderr);
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  // At least one scenario is needed, and --no-exit together with --exit is refused.
  if (files.empty() || (noExit && !exitPath.empty())) {
    usage(stderr);
    return 2;
  }

  std::vector<brokersim::Scenario> scenarios;
  try {
    // Every scenario is loaded before anything runs, and the first ScenarioError ends the run with
    // 2.
    for (const auto& f : files) scenarios.push_back(brokersim::loadScenario(f));
  } catch (const brokersim::ScenarioError& e) {
    std::fprintf(stderr, "brokersim: %s\n", e.what());
    return 2;
  }
  // The broker's identity comes from the first scenario; the exit reads it at start.
  const brokersim::BrokerSpec& broker = scenarios.front().broker;
  // files is not empty, so front() always has a scenario. The names are set before the library
  // initialises.
  corbel::setBrokerNames(corbel::u16(broker.name), corbel::u16(broker.executionGroup),
                         corbel::u16(broker.queueManager));

  // The plug-in finds its installation through the registry, whatever exit path is
  // given; its tracking library, log and spool are there.
  std::unique_ptr<brokersim::RunCounts> counts;
  if (!noExit) {
    // The counts' root comes from the registry path, cut before its last "/lib/", and not from
    // --exit. With no registry value there are no counts.
    const std::string installed = brokersim::installedExitPath(nullptr);
    const size_t lib = installed.rfind("/lib/");
    if (lib != std::string::npos) counts.reset(new brokersim::RunCounts(installed.substr(0, lib)));
  }
  brokersim::ExitLibrary library;
  if (!noExit) {
    if (exitPath.empty()) {
      std::string why;
      exitPath = brokersim::installedExitPath(&why);
      if (exitPath.empty()) {
        std::fprintf(stderr, "brokersim: %s\n", why.c_str());
        // A failure to find or load the library exits with 1, while usage errors exit with 2.
        return 1;
      }
    }
    if (!library.load(exitPath)) {
      std::fprintf(stderr, "brokersim: %s\n", library.error().c_str());
      return 1;
    }
    // Initialised once here. unload below terminates it again before freeing the library.
    library.initialize();
  }
  // Taken after initialisation, so the exits the library registered while starting are included.
  const brokersim::Exits exits = brokersim::Exits::registered();
  if (noExit) {
    std::printf("brokersim: no user exit loaded\n");
  } else {
    std::string names;
    for (const auto& e : corbel::userExits()) names += (names.empty() ? "" : ", ") + corbel::u8(e.name);
    std::printf("brokersim: loaded %s; registered user exits: %s\n", exitPath.c_str(),
                names.empty() ? "none" : names.c_str());
  }
  std::fflush(stdout);

  brokersim::RunResult total;
  for (const auto& scenario : scenarios) {
    const int t = threads > 0 ? static_cast<int>(threads) : scenario.threads;
    const long m = messages >= 0 ? messages : scenario.messages;
    // Each scenario gets a fresh model.
    brokersim::Model model(scenario);
    const brokersim::RunResult r = brokersim::run(model, exits, t, m);
    char what[512];
    // A very long source name is cut to fit the 512-byte label.
    std::snprintf(what, sizeof what, "%s (%zu flows, %d threads x %ld messages)",
                  scenario.source.c_str(), scenario.flows.size(), t, m);
    report(what, r);
    std::fflush(stdout);
    total.messages += r.messages;
    // Wall times are summed scenario by scenario, so the total rate excludes the time spent
    // between scenarios.
    total.wallSeconds += r.wallSeconds;
    total.cpuSeconds += r.cpuSeconds;
  }
  if (scenarios.size() > 1) report("all scenarios", total);
  // Unloading explicitly, before the counts are printed, makes the exit's termination run first.
  // The destructor would do it only at the end of main.
  library.unload();  // bipTerminateUserExits, then the library goes
  if (counts) counts->print();
  return 0;
}
