// What became of the events of a run, read from where each count lives: the tracking
// library's own counts, the plug-in's log and its spool directory.
#pragma once
#include <string>

namespace brokersim {

class RunCounts {
 public:
  // Loads the tracking library that the plug-in of the installation at installDir (a
  // native path) will load, the same file and so the same instance, before the
  // plug-in does: its counts then outlive the plug-in's unload.
  explicit RunCounts(const std::string& installDir);
  ~RunCounts();
  RunCounts(const RunCounts&) = delete;
  RunCounts& operator=(const RunCounts&) = delete;

  // Prints the counts once the exit is unloaded.
  void print() const;

 private:
  void* library_ = nullptr;
  std::string installDir_;
  std::string libraryPath_;
};

}  // namespace brokersim
