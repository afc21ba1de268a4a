// The viewer's page files, built into the program from web/ (see embed_web.cmake).
#pragma once
#include <cstddef>

namespace trelmon::tt {

struct WebFile {
  const char* path;           // as requested: "/index.html"
  const char* type;           // its content type
  const unsigned char* data;
  size_t size;
};

extern const WebFile kWebFiles[];
extern const size_t kWebFileCount;

}  // namespace trelmon::tt
