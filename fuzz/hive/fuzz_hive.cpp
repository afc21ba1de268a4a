// Feeds arbitrary bytes to the hive reader as a file, then walks, edits and saves the tree.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "hive/hive.h"

namespace {

std::string work_dir() {
  static std::string dir;
  if (dir.empty()) {
    char pattern[] = "/tmp/fuzz-hive-XXXXXX";
    const char* made = mkdtemp(pattern);
    dir = made != nullptr ? made : "/tmp";
    // Relative #include names resolve here, where nothing else lives.
    if (chdir(dir.c_str()) != 0) abort();
  }
  return dir;
}

size_t walk(const hive_entry* branch, int depth) {
  size_t n = 0;
  hive_iter it;
  hive_iter_start(branch, &it);
  for (hive_entry* e = hive_iter_next(&it); e != nullptr; e = hive_iter_next(&it)) {
    if (strlen(e->name) != e->name_len) abort();
    n++;
    if (e->kind == HIVE_BRANCH) n += walk(e, depth + 1);
  }
  if (n < hive_child_count(branch)) abort();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string dir = work_dir();
  std::string in = dir + "/in.hive";
  std::string out = dir + "/out.hive";
  FILE* f = fopen(in.c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);

  hive* h = hive_new();
  int rc = hive_load(h, in.c_str());
  if (rc < -1) abort();
  walk(h->root, 0);
  // Paths built from the input's first bytes exercise escapes and empty components.
  std::string path(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
  path = path.substr(0, path.find('\0'));
  hive_set_value(h, nullptr, "v", "%s", path.c_str());
  hive_make_branch(h, nullptr, "/x/%s", path.c_str());
  (void)hive_get_value(h, nullptr, "%s", path.c_str());
  if (hive_save(h, out.c_str()) != 0) abort();
  hive* back = hive_new();
  if (hive_load(back, out.c_str()) < -1) abort();
  hive_remove(h, nullptr, "%s", path.c_str());
  walk(h->root, 0);
  hive_free(back);
  hive_free(h);
  // Nothing may carry over to the next input: an #include of the last saved tree
  // would grow it input after input.
  unlink(in.c_str());
  unlink(out.c_str());
  return 0;
}
