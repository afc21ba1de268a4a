// A user-exit library loaded as the broker loads one: by file name, local scope,
// its two entry points called at start and end.
#pragma once
#include <string>

namespace brokersim {

class ExitLibrary {
 public:
  ExitLibrary() = default;
  ~ExitLibrary();  // terminates and unloads if still loaded
  ExitLibrary(const ExitLibrary&) = delete;
  ExitLibrary& operator=(const ExitLibrary&) = delete;

  // Loads the library at a native path and looks up both entry points. false with
  // error() set when either fails; nothing stays loaded then.
  bool load(const std::string& path);
  void initialize();  // bipInitializeUserExits
  void terminate();   // bipTerminateUserExits
  // Terminates once more if the library was initialised, then unloads it.
  void unload();

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  void* handle_ = nullptr;
  void (*initialize_)() = nullptr;
  void (*terminate_)() = nullptr;
  int initialised_ = 0;
  std::string path_;
  std::string error_;
};

// <InstallDir>/lib/<user exit library> from the registry value InstallDir of the
// product key, as a native path; "" with why set when there is none.
std::string installedExitPath(std::string* why);

}  // namespace brokersim
