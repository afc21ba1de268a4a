// Feeds arbitrary bytes to the hive reader as a file, then walks, edits and saves the
// tree, and checks that saving keeps what the writer promises to keep: a tree whose
// every entry the writer can hold loads back with the same names, kinds and values,
// in the order a fresh tree filled in the saved order enumerates them.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "hive/hive.h"
#include "hive/hive_internal.h"

namespace {

std::string work_dir() {
  static std::string dir;
  if (dir.empty()) {
    // In memory where there is such a file system: every save syncs its file.
    char pattern[] = "/dev/shm/fuzz-hive-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
      char fallback[] = "/tmp/fuzz-hive-XXXXXX";
      made = mkdtemp(fallback);
      dir = made != nullptr ? made : "/tmp";
    } else {
      dir = made;
    }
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

bool storable(const hive_entry* branch, int depth) {
  hive_iter it;
  hive_iter_start(branch, &it);
  for (hive_entry* e = hive_iter_next(&it); e != nullptr; e = hive_iter_next(&it)) {
    bool value = e->kind == HIVE_VALUE;
    if (hive_unstorable(e->name, e->name_len, value ? e->u.value : nullptr,
                        value ? e->value_len : 0, depth) != nullptr)
      return false;
    if (!value && !storable(e, depth + 1)) return false;
  }
  return true;
}

// Copies the children of from into to, one by one in enumeration order.
void copy(const hive_entry* from, hive_entry* to) {
  hive_iter it;
  hive_iter_start(from, &it);
  for (hive_entry* e = hive_iter_next(&it); e != nullptr; e = hive_iter_next(&it)) {
    if (e->kind == HIVE_VALUE) {
      if (!hive_child_set_value(to, e->name, e->name_len, e->u.value, e->value_len)) abort();
    } else {
      hive_entry* b = hive_child_branch(to, e->name, e->name_len);
      if (b == nullptr) abort();
      copy(e, b);
    }
  }
}

bool same(const hive_entry* a, const hive_entry* b) {
  hive_iter ia;
  hive_iter ib;
  hive_iter_start(a, &ia);
  hive_iter_start(b, &ib);
  for (;;) {
    hive_entry* x = hive_iter_next(&ia);
    hive_entry* y = hive_iter_next(&ib);
    if (x == nullptr || y == nullptr) return x == y;
    if (x->kind != y->kind || x->name_len != y->name_len ||
        memcmp(x->name, y->name, x->name_len) != 0)
      return false;
    if (x->kind == HIVE_VALUE &&
        (x->value_len != y->value_len || memcmp(x->u.value, y->u.value, x->value_len) != 0))
      return false;
    if (x->kind == HIVE_BRANCH && !same(x, y)) return false;
  }
}

// A storable tree must load back as its copy; an unstorable one must at least save.
void check_round_trip(hive* h, const std::string& out) {
  if (hive_save(h, out.c_str()) != 0) abort();
  if (!storable(h->root, 0)) return;
  hive* back = hive_new();
  hive* expected = hive_new();
  hive_load_notes notes;
  if (hive_load_noted(back, back->root, out.c_str(), &notes) != 0) abort();
  if (notes.nul_line != 0 || notes.long_line != 0 || notes.include_line != 0) abort();
  copy(h->root, expected->root);
  if (!same(back->root, expected->root)) abort();
  hive_free(expected);
  hive_free(back);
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
  check_round_trip(h, out);

  // The input as one entry's name and value, at a depth from its first byte: whatever
  // the writer claims to hold must come back.
  hive* one = hive_new();
  const char* bytes = reinterpret_cast<const char*>(data);
  std::string text(bytes, strnlen(bytes, size));
  size_t split = text.find('\x01');
  hive_entry* parent = one->root;
  int depth = size > 0 ? data[0] % 4 : 0;
  for (int d = 0; d < depth; d++) parent = hive_child_branch(parent, "b", 1);
  if (split == std::string::npos) {
    if (!text.empty()) (void)hive_child_branch(parent, text.data(), text.size());
  } else {
    (void)hive_child_set_value(parent, text.data(), split, text.data() + split + 1,
                               text.size() - split - 1);
  }
  check_round_trip(one, out);
  hive_free(one);

  // Paths built from the input's first bytes exercise escapes and empty components.
  std::string path(bytes, size < 64 ? size : 64);
  path = path.substr(0, path.find('\0'));
  hive_set_value(h, nullptr, "v", "%s", path.c_str());
  hive_make_branch(h, nullptr, "/x/%s", path.c_str());
  (void)hive_get_value(h, nullptr, "%s", path.c_str());
  check_round_trip(h, out);
  hive_remove(h, nullptr, "%s", path.c_str());
  walk(h->root, 0);
  hive_free(h);
  // Nothing may carry over to the next input: an #include of the last saved tree
  // would grow it input after input.
  unlink(in.c_str());
  unlink(out.c_str());
  return 0;
}
