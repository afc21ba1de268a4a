// Feeds arbitrary bytes as a settings file to Properties::load and checks what it keeps.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "support/Properties.h"

using trelmon::domains::mb::userexit::Properties;

namespace {

const std::string& scratchFile() {
  static const std::string path = [] {
    char pattern[] = "/tmp/fuzz-properties-XXXXXX";
    int fd = ::mkstemp(pattern);
    if (fd >= 0) ::close(fd);
    return std::string(pattern);
  }();
  return path;
}

bool clean(const std::string& text) {
  if (text.find_first_of(std::string("#\n\0", 3)) != std::string::npos) return false;
  return text.empty() || (text.front() != ' ' && text.back() != ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = std::fopen(scratchFile().c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  Properties properties;
  properties.load(scratchFile().c_str());
  for (const auto& [key, value] : properties.entries()) {
    // Keys and values come from one line of at most 255 characters, cut at "#",
    // split at "=" and stripped of spaces.
    if (!clean(key) || !clean(value) || key.find('=') != std::string::npos ||
        key.size() + value.size() > 255 || properties.get(key.c_str()) != value) {
      std::abort();
    }
  }
  return 0;
}
