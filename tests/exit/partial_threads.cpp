// A stand-in for the thread library that forwards every export to the real one,
// loaded privately from the build tree; its linker script hides the exports a test
// wants missing, as a thread library of another version could lack them.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "mtcompat/mtcompat.h"

namespace {

void* realFunction(const char* name) {
  static void* real = dlopen(REAL_THREAD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  void* function = real != nullptr ? dlsym(real, name) : nullptr;
  if (function == nullptr) {
    std::fprintf(stderr, "partial thread library: no %s in %s\n", name, REAL_THREAD_LIBRARY);
    std::abort();
  }
  return function;
}

}  // namespace

#define PARTIAL_FORWARD(name, result, parameters, arguments, internal)                                   \
  extern "C" __attribute__((visibility("default"))) result name parameters {                            \
    static const auto real = reinterpret_cast<mtc_##name##_fn>(realFunction(#name));                   \
    return real arguments;                                                                               \
  }
MTC_FUNCTIONS(PARTIAL_FORWARD)
#undef PARTIAL_FORWARD
