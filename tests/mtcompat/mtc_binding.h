// Binds libmtcompat.so by name from a local-scope load, as the plug-in does.
#pragma once
#include <dlfcn.h>

#include <string>

#include "mtcompat/mtcompat.h"

namespace trelmon::testing {

struct Mtc {
#define MTC_MEMBER(name, result, parameters, arguments, internal) mtc_##name##_fn name = nullptr;
  MTC_FUNCTIONS(MTC_MEMBER)
#undef MTC_MEMBER
  void* library = nullptr;
  int bound = 0;  // how many of the 36 names resolved

  // Loads the library once per process and keeps it, as the plug-in's binding does.
  static const Mtc& get(const std::string& path) {
    static const Mtc instance = load(path);
    return instance;
  }

 private:
  static Mtc load(const std::string& path) {
    Mtc m;
    m.library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m.library == nullptr) return m;
#define MTC_BIND(name, result, parameters, arguments, internal)                \
  m.name = reinterpret_cast<mtc_##name##_fn>(::dlsym(m.library, #name));        \
  if (m.name != nullptr) ++m.bound;
    MTC_FUNCTIONS(MTC_BIND)
#undef MTC_BIND
    return m;
  }
};

}  // namespace trelmon::testing
