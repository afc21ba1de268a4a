// Feeds arbitrary bytes to the backup archive reader as a file: every entry it
// accepts lies inside the data area and extracts without reading past it, an entry
// whose record fails its check never extracts, and an archive it accepts is
// rewritten byte for byte when closed with its directory.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "archive/cratekit.h"

namespace {

std::string archive_path() {
  static std::string path;
  if (path.empty()) {
    char pattern[] = "/tmp/fuzz-cratekit-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) abort();
    path = std::string(made) + "/input.bak";
  }
  return path;
}

bool write_input(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = archive_path();
  if (!write_input(path, data, size)) abort();
  int err = 0;
  crate* c = crate_open(path.c_str(), 0, 1, &err);
  if (c == nullptr) return 0;
  for (size_t i = 0; i < c->count; i++) {
    const crate_entry& e = c->entries[i];
    if (e.name_len > CRATE_NAME_MAX || (uint64_t)e.offset + e.stored_size > c->mark) abort();
    if (e.source_size > (1u << 20)) continue;  // keep each run small
    FILE* sink = fopen("/dev/null", "wb");
    if (sink == nullptr) abort();
    int ok = crate_extract(c, i, sink, &err);
    fclose(sink);
    // An entry whose record failed its check is never extracted.
    if (e.damaged && (ok || err != CRATE_ERR_ENTRY)) abort();
  }
  if (!crate_close(c, 1, &err)) abort();
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) abort();
  std::string back;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) back.append(buf, n);
  fclose(f);
  if (back.size() != size || memcmp(back.data(), data, size) != 0) abort();
  return 0;
}
