// Run-time binding of the thread library (mtcompat) and its throwing call wrappers.
#pragma once
#include <string>

#include "mtcompat/mtcompat.h"

namespace trelmon::domains::mb::userexit {

// Process-wide binding. bind() loads "<installDir>/lib/libmtcompat.so" once and looks
// up every function of the library's list that is still unbound; the binding lasts
// for the life of the process and a bound function never changes. Only the functions
// the plug-in calls must be there (kCalled in ThreadLibrary.cpp).
//
// Each wrapper calls the bound function with its arguments unchanged, or throws
// SymbolNotFoundException with the function's name when it is not bound. Code that
// must not throw (the lock guard) asks for the function itself with find().
//
// Without the library the plug-in's mutexes lock nothing, so callers that share
// state between threads check isBound() first and refuse to start without it.
class ThreadLibrary {
 public:
  static void bind(const std::string& installDir);

  // True once every function the plug-in calls is bound (the library's other
  // exports may be missing: nothing calls them).
  static bool isBound();
  // Whether the library could be loaded at all.
  static bool isLoaded();
  // The name of the first function the plug-in calls that is not bound, or null.
  static const char* firstMissing();

  // How many times bind() loaded the library in this process (diagnostics, tests).
  static int loadCount();

  // One enumerator per function, in the library's order.
  enum class Function {
#define FLOWTAP_THREAD_ENUMERATOR(name, result, parameters, arguments, internal) name,
    MTC_FUNCTIONS(FLOWTAP_THREAD_ENUMERATOR)
#undef FLOWTAP_THREAD_ENUMERATOR
        count
  };

  // The bound function, or null; never throws.
  static void* find(Function function);

#define FLOWTAP_THREAD_WRAPPER(name, result, parameters, arguments, internal) \
  static result name parameters;
  MTC_FUNCTIONS(FLOWTAP_THREAD_WRAPPER)
#undef FLOWTAP_THREAD_WRAPPER
};

}  // namespace trelmon::domains::mb::userexit
