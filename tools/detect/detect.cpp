// detect: suggests the product's installation directory to the installer front end
// as one SETVAR tag (no line end after it): the registered directory, else one under
// the monitoring framework's home, else the default one on the system drive.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/registry.h"
#include "product_key.h"
#include "platform/tool_version.h"

using namespace trelmon::platform;

namespace {

// The registered directory exactly as stored, or "" when there is none: key or value
// missing, not a string, not terminated, or empty.
std::string registeredDirectory() {
  return registry_read_whole_string(trelmon::tools::kProductRegistryKey,
                                    trelmon::tools::kInstallDirValue);
}

// A variable set to the empty string counts as unset, as Windows cannot hold one.
const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::string suggestion() {
  std::string dir = registeredDirectory();
  if (!dir.empty()) return dir;
  if (const char* home = environment("FERRIN_HOME")) {
    dir = home;
    for (char& c : dir) {
      if (c == '\\') c = '/';
    }
    return dir + "/KELDA/qzr/hub";
  }
  const char* drive = environment("SystemDrive");
  return std::string(drive != nullptr ? drive : "C:") + "/Orvik/Tovra/KELDA/qzr/hub";
}

const char kUsage[] =
    "Usage: detect\n"
    "Prints the installation directory it suggests as one front-end tag:\n"
    "<SETVAR var=installdir value=\"?DIR\"> (no line end). DIR is the registered\n"
    "directory, else $FERRIN_HOME/KELDA/qzr/hub, else $SystemDrive/Orvik/Tovra/KELDA/qzr/hub.\n";

}  // namespace

int main(int argc, char** argv) {
  // Arguments are not read, except the two every installer tool answers.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return std::fputs(kUsage, stdout), 0;
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
    return trelmon::tools::print_version("detect");
  const std::string dir = suggestion();
  std::fputs("<SETVAR var=installdir value=\"?", stdout);
  std::fputs(dir.c_str(), stdout);
  std::fputs("\">", stdout);
  // The front end reads the tag through a pipe; a tag that did not reach it is a failure.
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
