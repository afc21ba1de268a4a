// Loading a user-exit library and finding it through the installation directory.
#include "exit_library.h"

#include "corbel/control.h"
#include "platform/dynload.h"
#include "platform/library_names.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace brokersim {

namespace {
constexpr const char* kProductKey = "SOFTWARE\\Orvik\\Halden\\Quorel\\Sarnet Message Broker";
}  // namespace

ExitLibrary::~ExitLibrary() { unload(); }

bool ExitLibrary::load(const std::string& path) {
  unload();
  path_ = path;
  handle_ = trelmon::platform::load_library(path);
  if (handle_ == nullptr) {
    error_ = "cannot load " + path + ": " + trelmon::platform::library_error();
    return false;
  }
  initialize_ = reinterpret_cast<void (*)()>(
      trelmon::platform::find_symbol(handle_, "bipInitializeUserExits"));
  terminate_ = reinterpret_cast<void (*)()>(
      trelmon::platform::find_symbol(handle_, "bipTerminateUserExits"));
  if (initialize_ == nullptr || terminate_ == nullptr) {
    error_ = path + " is not a user exit: bipInitializeUserExits or bipTerminateUserExits missing";
    trelmon::platform::free_library(handle_);
    handle_ = nullptr;
    return false;
  }
  return true;
}

void ExitLibrary::initialize() {
  if (initialize_ == nullptr) return;
  initialize_();
  ++initialised_;
}

void ExitLibrary::terminate() {
  if (terminate_ == nullptr) return;
  terminate_();
  if (initialised_ > 0) --initialised_;
}

void ExitLibrary::unload() {
  if (handle_ == nullptr) return;
  while (initialised_ > 0) terminate();
  // The exits the library registered point into it: the broker forgets them before
  // the library goes (one exit library is loaded at a time), so that a library loaded
  // again registers afresh instead of meeting its own stale entry as a duplicate.
  corbel::clearUserExits();
  trelmon::platform::free_library(handle_);
  handle_ = nullptr;
  initialize_ = nullptr;
  terminate_ = nullptr;
}

std::string installedExitPath(std::string* why) {
  trelmon::platform::RegistryKey* key = nullptr;
  long rc = trelmon::platform::registry_open_key(nullptr, kProductKey,
                                                 trelmon::platform::RegistryAccess::read, &key);
  std::string dir;
  if (rc == trelmon::platform::kRegistryOk) {
    rc = trelmon::platform::registry_query_string(key, "InstallDir", dir);
    trelmon::platform::registry_close_key(key);
  }
  if (rc != trelmon::platform::kRegistryOk || dir.empty()) {
    if (why != nullptr) {
      *why = std::string("no InstallDir under HKEY_LOCAL_MACHINE\\") + kProductKey +
             " (give the library with --exit PATH, or run without one with --no-exit)";
    }
    return "";
  }
  return trelmon::platform::native_path(dir + "\\lib\\" +
                                        trelmon::platform::kUserExitLibraryFile);
}

}  // namespace brokersim
