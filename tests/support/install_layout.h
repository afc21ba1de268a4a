// An installation for one test over the build tree: bin/, lib/ with the plug-in and
// the libraries it loads, config/ and log/, and the registry's InstallDir under the
// test's platform root. Programs of the build tree run against it as installed.
#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "run_command.h"
#include "temp_root.h"

namespace trelmon::testing {

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class InstallLayout {
 public:
  // Lays the installation out at dir (under root, the test's platform root). Empty
  // when it is ready; otherwise what failed.
  std::string create(const std::string& root, const std::string& dir) {
    namespace fs = std::filesystem;
    root_ = root;
    dir_ = dir;
    const std::string build = build_dir();
    std::error_code ec;
    for (const char* d : {"/bin", "/lib/1", "/config", "/log"}) fs::create_directories(dir_ + d, ec);
    for (const char* lib : {"flowtap", "mtcompat", "evsink", "corbel", "trelplat"}) {
      const std::string name = std::string("lib") + lib + ".so";
      fs::create_symlink(build + "/lib/" + name, dir_ + "/lib/" + name, ec);
      if (ec) return "cannot link " + name + ": " + ec.message();
    }
    fs::create_symlink(build + "/lib/libQAVOCommonShared.so", dir_ + "/lib/1/libQAVOCommonShared.so", ec);
    if (ec) return "cannot link the shared sequence library: " + ec.message();
    std::ofstream(dir_ + "/config/qavozkexits.cfg") << "SharedBuildNumber=1\n";
    if (runCommand({build + "/bin/regtool", "set", "SOFTWARE\\Orvik\\Halden\\Quorel\\Sarnet Message Broker",
                    "InstallDir", "--string", dir_},
                   root_ + "/regtool.out") != 0)
      return "regtool could not set InstallDir: " + readWholeFile(root_ + "/regtool.out");
    return "";
  }

  // Writes the plug-in's configuration: the tracking server's address, the
  // installation, then the extra lines as given.
  void configure(const std::string& ttasAddress, const std::string& extraLines = "") const {
    std::ofstream(dir_ + "/config/broxqavo.cfg")
        << "logging.level=error\nttas.address=" << ttasAddress << "\neventwriter.mt=1\nqavo.zk.InstallDir=" << dir_
        << "\n"
        << extraLines;
  }

  // brokersim over the scenario files with the installed plug-in; its output goes to
  // out. Exit code.
  int brokersim(const std::vector<std::string>& scenarios, int threads, long messages,
                const std::string& out) const {
    std::vector<std::string> argv = {build_dir() + "/bin/brokersim", "--threads", std::to_string(threads),
                                     "--messages", std::to_string(messages)};
    argv.insert(argv.end(), scenarios.begin(), scenarios.end());
    return runCommand(argv, out);
  }

  const std::string& dir() const { return dir_; }
  std::string log() const { return readWholeFile(dir_ + "/log/broxqavo.log"); }

 private:
  std::string root_, dir_;
};

}  // namespace trelmon::testing
