// The built tracking library copied into an installation directory of a test and
// loaded from there, with local scope: each copy is a library of its own with its own
// counts, as the library of a new process would be, and it finds its configuration
// and spool under that installation as an installed one does.
#pragma once
#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_root.h"
#include "tracking/tracking_api.h"

namespace trelmon::testing {

class InstalledSink {
 public:
  InstalledSink(const std::string& installDir, const std::string& fileName) {
    std::filesystem::create_directories(installDir + "/lib");
    const std::string path = installDir + "/lib/" + fileName;
    std::error_code ec;
    std::filesystem::copy_file(build_dir() + "/lib/libevsink.so", path, ec);
    if (ec) {
      error_ = "cannot copy the tracking library: " + ec.message();
      return;
    }
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      error_ = ::dlerror();
      return;
    }
    init = reinterpret_cast<WOKA_init_fn>(::dlsym(handle_, "WOKA_init"));
    track = reinterpret_cast<WOKA_track_fn>(::dlsym(handle_, "WOKA_track"));
    shutdown = reinterpret_cast<WOKA_shutdown_fn>(::dlsym(handle_, "WOKA_shutdown"));
    countsFn_ = reinterpret_cast<WOKA_counts_fn>(::dlsym(handle_, "WOKA_counts"));
    if (!init || !track || !shutdown || !countsFn_) error_ = "a tracking API function is missing";
  }
  // Left loaded: the process ends soon, and its threads are joined by shutdown.
  InstalledSink(const InstalledSink&) = delete;
  InstalledSink& operator=(const InstalledSink&) = delete;

  // "" when the library is loaded with every function.
  const std::string& error() const { return error_; }
  TrackingCounts counts() const {
    TrackingCounts c{};
    countsFn_(&c);
    return c;
  }

  WOKA_init_fn init = nullptr;
  WOKA_track_fn track = nullptr;
  WOKA_shutdown_fn shutdown = nullptr;

 private:
  void* handle_ = nullptr;
  WOKA_counts_fn countsFn_ = nullptr;
  std::string error_;
};

// Writes <installDir>/config/evsink.cfg.
inline void writeSinkConfig(const std::string& installDir, const std::string& text) {
  std::filesystem::create_directories(installDir + "/config");
  std::ofstream(installDir + "/config/evsink.cfg") << text;
}

}  // namespace trelmon::testing
