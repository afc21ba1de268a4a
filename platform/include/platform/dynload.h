// Loading shared libraries at run time (local scope, symbols bound at load).
#pragma once
#include <string>
#include "platform/api.h"

namespace trelmon::platform {

using LibraryHandle = void*;

// Loads the library at a native path, or searches the usual places for a bare file
// name. Null on failure; library_error() then says why.
TRELMON_PLATFORM_API LibraryHandle load_library(const std::string& path);
// Looks a symbol up; null when absent.
TRELMON_PLATFORM_API void* find_symbol(LibraryHandle library, const char* name);
TRELMON_PLATFORM_API void free_library(LibraryHandle library);
// The reason of the last failure on this thread, or "".
TRELMON_PLATFORM_API std::string library_error();

}  // namespace trelmon::platform
