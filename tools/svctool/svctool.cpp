// svctool: installs, removes, starts, stops and queries services of the platform's
// service manager from the command line.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/services.h"
#include "platform/tool_version.h"

namespace {

namespace pf = trelmon::platform;

// 1 means the service manager refused and 2 means a usage error.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: svctool COMMAND NAME [IMAGE]\n"
    "Manage the services registered under SYSTEM\\CurrentControlSet\\Services in the\n"
    "store kept under TRELMON_ROOT.\n"
    "\n"
    "Commands:\n"
    "  install NAME IMAGE   register NAME with IMAGE as its command line (a Windows-style\n"
    "                       path first, e.g. 'C:\\Prod\\bin\\server.exe --service')\n"
    "  remove NAME          remove a stopped service's registration\n"
    "  start NAME           start the service\n"
    "  stop NAME            ask the service to stop\n"
    "  query NAME           print its state: STOPPED, START_PENDING, RUNNING or STOP_PENDING\n"
    "\n"
    "Exit status: 0 success, 1 the manager refused (the reason is printed), 2 usage.\n";

int usage(const char* problem) {
  std::fprintf(stderr, "svctool: %s\nTry 'svctool --help' for more information.\n", problem);
  return kExitUsage;
}

// Turns a manager code into words; any other code reads "error", and report() prints the raw code
// beside it.
std::string reason(long code) {
  switch (code) {
    case pf::kServiceFileNotFound: return "its program does not exist";
    case pf::kServiceAccessDenied: return "access denied";
    case pf::kServiceAlreadyRunning: return "it is not stopped";
    case pf::kServiceDoesNotExist: return "no such service";
    case pf::kServiceCannotAcceptControl: return "it is stopping already";
    case pf::kServiceNotActive: return "it is not running";
    case pf::kServiceExists: return "a service of that name exists";
    default: return "error";
  }
}

// Success prints nothing, so every command except query is silent when it works.
int report(const char* action, const std::string& name, long code) {
  if (code == pf::kServiceOk) return kExitOk;
  std::fprintf(stderr, "svctool: cannot %s service %s: %s (%ld)\n", action, name.c_str(),
               reason(code).c_str(), code);
  return kExitFailed;
}

// Covers the four states; any other value the enum might hold prints UNKNOWN.
const char* stateName(pf::ServiceState state) {
  switch (state) {
    case pf::ServiceState::stopped: return "STOPPED";
    case pf::ServiceState::start_pending: return "START_PENDING";
    case pf::ServiceState::stop_pending: return "STOP_PENDING";
    case pf::ServiceState::running: return "RUNNING";
  }
  return "UNKNOWN";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // --help and --version win wherever they appear, even in the IMAGE position: "svctool install x
  // --help" prints help.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (arg == "--version") return trelmon::tools::print_version("svctool");
  }
  if (args.size() < 2) return usage("a command and a service name are needed");
  // Every command takes its name from args[1]. The command word is checked only after the argument
  // count, so "svctool foo a b" reports "foo takes only a service name" rather than an unknown
  // command.
  const std::string& command = args[0];
  const std::string& name = args[1];
  if (command == "install") {
    // install is the only command with a third argument, the image command line.
    if (args.size() != 3) return usage("install takes a name and an image");
    return report("install", name, pf::service_install(name, args[2]));
  }
  if (args.size() != 2) return usage((command + " takes only a service name").c_str());
  if (command == "remove") return report("remove", name, pf::service_remove(name));
  if (command == "start") return report("start", name, pf::service_start(name));
  if (command == "stop") return report("stop", name, pf::service_stop(name));
  if (command == "query") {
    // The initial value is never printed: state is shown only when service_query returns
    // kServiceOk.
    pf::ServiceState state = pf::ServiceState::stopped;
    long code = pf::service_query(name, &state);
    if (code != pf::kServiceOk) return report("query", name, code);
    std::printf("%s\n", stateName(state));
    return kExitOk;
  }
  return usage(("unknown command: " + command).c_str());
}
