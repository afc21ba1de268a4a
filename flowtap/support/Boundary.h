// The way out of the plug-in to its C callers (the broker's calls into the exit).
#pragma once
#include <exception>
#include <new>

#include "binding/Exception.h"
#include "support/Logger.h"

namespace trelmon::domains::mb::userexit {

// Allocation policy of the plug-in: allocations throw std::bad_alloc (no nothrow
// forms); only a function with a documented answer for short memory catches it
// itself. Every function the broker calls runs its work through atBoundary, which
// catches everything, logs one ERROR line under label and answers false, so no
// exception ever crosses into the broker.
template <typename Body>
bool atBoundary(const char* label, Body&& body) noexcept {
  const char* what = nullptr;
  try {
    body();
    return true;
  } catch (const Exception& e) {
    what = e.getMessage();
    try {
      Logger::error(label, "%s", what);
    } catch (...) {
    }
    return false;
  } catch (const std::bad_alloc&) {
    what = "Out of memory";
  } catch (const std::exception&) {
    what = "Unexpected exception";
  } catch (...) {
    what = "Unexpected exception";
  }
  try {
    Logger::error(label, "%s", what);
  } catch (...) {
  }
  return false;
}

}  // namespace trelmon::domains::mb::userexit
