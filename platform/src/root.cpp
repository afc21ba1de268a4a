// The platform root directory.
#include "platform/root.h"

#include <cstdlib>

namespace trelmon::platform {

std::string root_directory() {
  const char* value = std::getenv(kRootEnvironmentVariable);
  // An unset or empty variable falls back to the default root.
  std::string root = (value != nullptr && value[0] != '\0') ? value : kDefaultRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Trailing slashes are trimmed, except for a lone "/", so callers can append paths such as
  // "/services" directly.
  return root;
}

}  // namespace trelmon::platform
