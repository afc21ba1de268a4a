// What the kernel says about another process, for benchmarks that watch a server.
#pragma once
#include <sys/types.h>

#include <fstream>
#include <string>

namespace trelmon::testing {

// The process's peak resident memory (VmHWM) in kB, or -1 when it cannot be read.
inline long vmHwmKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace trelmon::testing
