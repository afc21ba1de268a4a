// A fresh platform root (TRELMON_ROOT) for one test, removed afterwards.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace trelmon::testing {

class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/trelmon-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
    const char* old = ::getenv("TRELMON_ROOT");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    ::setenv("TRELMON_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    if (had_old_) {
      ::setenv("TRELMON_ROOT", old_.c_str(), 1);
    } else {
      ::unsetenv("TRELMON_ROOT");
    }
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_;
  bool had_old_ = false;
};

// The build tree (laid out like an installation), from CTest's environment.
inline std::string build_dir() {
  const char* dir = ::getenv("TRELMON_BUILD_DIR");
  return dir != nullptr ? dir : ".";
}

}  // namespace trelmon::testing
