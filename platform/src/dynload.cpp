// Run-time loading of shared libraries.
#include "platform/dynload.h"

#include <dlfcn.h>

namespace trelmon::platform {

namespace {
// Each thread keeps its own last_error, so a failed load on one thread never replaces the message
// another thread is about to read through library_error.
thread_local std::string last_error;
}

LibraryHandle load_library(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    last_error = why != nullptr ? why : "cannot load " + path;
  }
  return handle;
}

void* find_symbol(LibraryHandle library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  ::dlerror();
  // The dlerror call just before clears any pending message, so a later dlerror reports only this
  // lookup; last_error itself is left unchanged here.
  return ::dlsym(library, name);
}

void free_library(LibraryHandle library) {
  if (library != nullptr) ::dlclose(library);
}

std::string library_error() { return last_error; }

}  // namespace trelmon::platform
