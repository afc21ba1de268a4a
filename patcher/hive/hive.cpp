// Hive tree: entries, path resolution and the operations on a hive.
#include "hive.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hive_internal.h"

// What a branch entry carries after its header: its children and the arena that
// its whole subtree is allocated from.
struct branch_ext {
  // Maps each child's name to its entry. The buckets come from the arena through pool_alloc and
  // pool_release.
  struct htab children;
  // Each branch gets the arena it was created in, so every branch of a hive shares that hive's
  // arena.
  struct arena *arena;
};

// Header, name, NUL, then room for inline_cap text bytes and their NUL. For name "Ver" and value
// "1.0" this is sizeof(struct hive_entry) + 4 + 4.
static size_t value_entry_size(size_t name_len, size_t inline_cap) {
  return sizeof(struct hive_entry) + name_len + 1 + inline_cap + 1;
}

// The branch_ext sits right after the header, and the name follows it.
static size_t branch_entry_size(size_t name_len) {
  return sizeof(struct hive_entry) + sizeof(struct branch_ext) + name_len + 1;
}

// Only valid for a HIVE_BRANCH entry, whose branch_ext follows the header directly.
struct arena *hive_branch_arena(const struct hive_entry *branch) {
  return ((struct branch_ext *)(branch + 1))->arena;
}

// Adapter that lets the children table allocate from the arena passed as ctx.
static void *pool_alloc(void *ctx, size_t size) { return arena_alloc((struct arena *)ctx, size); }

static void pool_release(void *ctx, void *p, size_t size) {
  arena_release((struct arena *)ctx, p, size);
}

// A value entry is one allocation: header, name, then the text it was created with.
static struct hive_entry *value_entry_new(struct arena *a, const char *name, size_t len,
                                          const char *value, size_t value_len) {
  // Limiting lengths to UINT32_MAX - 2 keeps them within the uint32_t fields and keeps the "+ 1"
  // sizes from wrapping.
  if (len > UINT32_MAX - 2 || value_len > UINT32_MAX - 2) return NULL;
  struct hive_entry *e = (struct hive_entry *)arena_alloc(a, value_entry_size(len, value_len));
  if (e == NULL) return NULL;
  char *n = (char *)(e + 1);
  memcpy(n, name, len);
  n[len] = '\0';
  char *v = n + len + 1;
  memcpy(v, value, value_len);
  v[value_len] = '\0';
  e->name = n;
  e->name_len = (uint32_t)len;
  e->kind = HIVE_VALUE;
  // At creation, the capacity is the inline area. A later longer text moves out of line, but
  // inline_cap keeps the size needed to release the entry.
  e->value_cap = (uint32_t)value_len;
  e->inline_cap = (uint32_t)value_len;
  e->value_len = (uint32_t)value_len;
  e->u.value = v;
  return e;
}

// A branch entry is one allocation: header, children table and arena, name.
static struct hive_entry *branch_entry_new(struct arena *a, const char *name, size_t len) {
  if (len > UINT32_MAX - 2) return NULL;
  struct hive_entry *e = (struct hive_entry *)arena_alloc(a, branch_entry_size(len));
  if (e == NULL) return NULL;
  struct branch_ext *x = (struct branch_ext *)(e + 1);
  htab_init(&x->children, 0);
  htab_set_allocator(&x->children, pool_alloc, pool_release, a);
  x->arena = a;
  char *n = (char *)(x + 1);
  memcpy(n, name, len);
  n[len] = '\0';
  e->name = n;
  e->name_len = (uint32_t)len;
  e->kind = HIVE_BRANCH;
  e->value_cap = 0;
  e->inline_cap = 0;
  e->value_len = 0;
  e->u.children = &x->children;
  return e;
}

// True while the text still lies right after the name's NUL; entry_set_text makes it false once
// the text moves.
static int text_is_inline(const struct hive_entry *e) {
  return e->u.value == (char *)(e + 1) + e->name_len + 1;
}

// Frees children before their table and the table before the branch block. Every release repeats
// the size used at allocation, so inline_cap sizes the entry and value_cap + 1 sizes a moved text
// block.
void hive_entry_free(struct arena *a, struct hive_entry *e) {
  if (e == NULL) return;
  if (e->kind == HIVE_BRANCH) {
    struct htab_iter it;
    struct htab_pos pos;
    htab_iter_start(e->u.children, &it);
    while (htab_iter_next(&it, &pos)) hive_entry_free(a, (struct hive_entry *)htab_value(pos));
    htab_free(e->u.children);
    arena_release(a, e, branch_entry_size(e->name_len));
    return;
  }
  if (!text_is_inline(e)) arena_release(a, e->u.value, (size_t)e->value_cap + 1);
  arena_release(a, e, value_entry_size(e->name_len, e->inline_cap));
}

// Text that fits the current capacity is overwritten in place; memmove allows value to overlap the
// current text. Otherwise a block of exactly value_len + 1 bytes replaces it. Example: created
// with "1.0" (cap 3), setting "1.10" moves to a block with cap 4, and a later "2" stays in that
// block. On failure the entry keeps its old text.
static int entry_set_text(struct arena *a, struct hive_entry *e, const char *value,
                          size_t value_len) {
  if (value_len <= e->value_cap) {
    memmove(e->u.value, value, value_len);
    e->u.value[value_len] = '\0';
    e->value_len = (uint32_t)value_len;
    return 1;
  }
  if (value_len > UINT32_MAX - 2) return 0;
  char *copy = (char *)arena_alloc(a, value_len + 1);
  if (copy == NULL) return 0;
  memcpy(copy, value, value_len);
  copy[value_len] = '\0';
  if (!text_is_inline(e)) arena_release(a, e->u.value, (size_t)e->value_cap + 1);
  e->u.value = copy;
  e->value_cap = (uint32_t)value_len;
  e->value_len = (uint32_t)value_len;
  return 1;
}

// Matches the exact name bytes and length; the child may be of either kind.
struct hive_entry *hive_child(const struct hive_entry *branch, const char *name, size_t len) {
  struct htab_pos pos;
  if (branch == NULL || branch->kind != HIVE_BRANCH) return NULL;
  if (!htab_find(branch->u.children, name, len, &pos)) return NULL;
  return (struct hive_entry *)htab_value(pos);
}

// Finds or creates a child branch. A value of the same name makes it return NULL rather than being
// replaced. The hash is computed once and reused for the insert.
struct hive_entry *hive_child_branch(struct hive_entry *branch, const char *name, size_t len) {
  struct htab_pos pos;
  if (branch == NULL || branch->kind != HIVE_BRANCH) return NULL;
  uint32_t hash = htab_hash(name, len);
  if (htab_find_hashed(branch->u.children, name, len, hash, &pos)) {
    struct hive_entry *e = (struct hive_entry *)htab_value(pos);
    return e->kind == HIVE_BRANCH ? e : NULL;
  }
  struct arena *a = hive_branch_arena(branch);
  struct hive_entry *e = branch_entry_new(a, name, len);
  if (e == NULL) return NULL;
  // The table key is the copy of the name stored in the entry, so it lives exactly as long as the
  // entry does.
  if (!htab_insert_hashed(branch->u.children, e->name, len, hash, e, NULL)) {
    hive_entry_free(a, e);
    return NULL;
  }
  return e;
}

// Creates or overwrites a value child. A branch of that name is left alone and 0 is returned.
int hive_child_set_value(struct hive_entry *branch, const char *name, size_t len,
                         const char *value, size_t value_len) {
  struct htab_pos pos;
  if (branch == NULL || branch->kind != HIVE_BRANCH) return 0;
  uint32_t hash = htab_hash(name, len);
  if (htab_find_hashed(branch->u.children, name, len, hash, &pos)) {
    struct hive_entry *e = (struct hive_entry *)htab_value(pos);
    if (e->kind != HIVE_VALUE) return 0;
    return entry_set_text(hive_branch_arena(branch), e, value, value_len);
  }
  struct arena *a = hive_branch_arena(branch);
  struct hive_entry *e = value_entry_new(a, name, len, value, value_len);
  if (e == NULL) return 0;
  if (!htab_insert_hashed(branch->u.children, e->name, len, hash, e, NULL)) {
    hive_entry_free(a, e);
    return 0;
  }
  return 1;
}

struct hive *hive_new(void) {
  struct hive *h = (struct hive *)malloc(sizeof(*h));
  if (h == NULL) return NULL;
  arena_init(&h->arena);
  // The root is a branch with an empty name. It and everything below it are allocated from
  // h->arena.
  h->root = branch_entry_new(&h->arena, "", 0);
  if (h->root == NULL) {
    free(h);
    return NULL;
  }
  return h;
}

// Everything of the tree lives in its arena, so freeing needs no walk.
void hive_free(struct hive *h) {
  if (h == NULL) return;
  arena_destroy(&h->arena);
  free(h);
}

// Where a path leads: the branch that holds (or would hold) the last component and
// that component's name. With no component at all, name is NULL and parent is the
// branch the path names.
struct resolved {
  struct hive_entry *parent;
  const char *name;
  size_t len;
};

// End of the path component that starts at p (a backslash escapes the next byte).
static const char *component_end(const char *p, const char *end) {
  while (p < end && *p != '/') {
    // A backslash keeps the next byte, even "/", inside the component. The backslash itself stays
    // in the name: "a\/b" is the single name "a\/b". A final lone backslash counts as itself.
    if (*p == '\\' && p + 1 < end) p++;
    p++;
  }
  return p;
}

// Walks every component but the last; in create mode missing branches are made.
// Empty components (doubled or trailing slashes) are skipped.
static int resolve(struct hive *h, struct hive_entry *base, const char *path, size_t len,
                   int whole, int create, struct resolved *r) {
  // In whole mode the entire path is one name directly under base (or the root), and slashes are
  // not separators.
  struct hive_entry *cur = base != NULL ? base : h->root;
  if (whole) {
    r->parent = cur;
    r->name = path;
    r->len = len;
    return cur->kind == HIVE_BRANCH;
  }
  const char *p = path;
  const char *end = path + len;
  // A leading slash starts from the root even when a base is given.
  if (p < end && *p == '/') {
    cur = h->root;
    p++;
  }
  r->parent = cur;
  r->name = NULL;
  r->len = 0;
  while (p < end) {
    const char *e = component_end(p, end);
    if (e == p) {
      p++;
      continue;
    }
    // Skips any trailing slashes after this component, so "a/b/" still treats b as the last
    // component.
    const char *next = e < end ? e + 1 : e;
    while (next < end && *next == '/') next++;
    if (next >= end) {
      r->parent = cur;
      r->name = p;
      r->len = (size_t)(e - p);
      return 1;
    }
    struct hive_entry *child = hive_child(cur, p, (size_t)(e - p));
    if (child == NULL) {
      if (!create) return 0;
      // Missing intermediate branches are created only in create mode; a value in the way fails in
      // both modes.
      child = hive_child_branch(cur, p, (size_t)(e - p));
      if (child == NULL) return 0;
    } else if (child->kind != HIVE_BRANCH) {
      return 0;
    }
    cur = child;
    p = next;
  }
  // Reached only when no component exists, as with "" or "/"; name stays NULL and parent is the
  // branch reached.
  r->parent = cur;
  return 1;
}

// Formats the path template; 0 when it does not fit.
HIVE_PRINTF(2, 0) static int format_path(char *buf, const char *fmt, va_list ap) {
  // A path longer than HIVE_PATH_MAX is rejected rather than used truncated.
  int n = vsnprintf(buf, HIVE_PATH_MAX + 1, fmt, ap);
  return n >= 0 && n <= HIVE_PATH_MAX;
}

static struct hive_entry *lookup(struct hive *h, struct hive_entry *base, const char *path,
                                 int whole) {
  struct resolved r;
  if (h == NULL) return NULL;
  if (!resolve(h, base, path, strlen(path), whole, 0, &r)) return NULL;
  // A path naming no component gives the branch itself, so "/" returns the root.
  if (r.name == NULL) return r.parent;
  return hive_child(r.parent, r.name, r.len);
}

struct hive_entry *hive_lookup(struct hive *h, struct hive_entry *base, const char *path,
                               int whole) {
  return lookup(h, base, path, whole);
}

HIVE_PRINTF(4, 0) static struct hive_entry *find_branch(struct hive *h, struct hive_entry *base,
                                                        int whole, const char *fmt, va_list ap) {
  char path[HIVE_PATH_MAX + 1];
  if (!format_path(path, fmt, ap)) return NULL;
  struct hive_entry *e = lookup(h, base, path, whole);
  return e != NULL && e->kind == HIVE_BRANCH ? e : NULL;
}

struct hive_entry *hive_find_branch(struct hive *h, struct hive_entry *base, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  struct hive_entry *e = find_branch(h, base, 0, fmt, ap);
  va_end(ap);
  return e;
}

struct hive_entry *hive_find_branch_whole(struct hive *h, struct hive_entry *base,
                                          const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  struct hive_entry *e = find_branch(h, base, 1, fmt, ap);
  va_end(ap);
  return e;
}

HIVE_PRINTF(4, 0) static struct hive_entry *make_branch(struct hive *h, struct hive_entry *base,
                                                        int whole, const char *fmt, va_list ap) {
  char path[HIVE_PATH_MAX + 1];
  struct resolved r;
  if (h == NULL || !format_path(path, fmt, ap)) return NULL;
  if (!resolve(h, base, path, strlen(path), whole, 1, &r)) return NULL;
  if (r.name == NULL) return r.parent;
  return hive_child_branch(r.parent, r.name, r.len);
}

struct hive_entry *hive_make_branch(struct hive *h, struct hive_entry *base, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  struct hive_entry *e = make_branch(h, base, 0, fmt, ap);
  va_end(ap);
  return e;
}

struct hive_entry *hive_make_branch_whole(struct hive *h, struct hive_entry *base,
                                          const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  struct hive_entry *e = make_branch(h, base, 1, fmt, ap);
  va_end(ap);
  return e;
}

HIVE_PRINTF(5, 0) static int set_value(struct hive *h, struct hive_entry *base, int whole,
                                       const char *value, const char *fmt, va_list ap) {
  char path[HIVE_PATH_MAX + 1];
  struct resolved r;
  if (h == NULL || value == NULL || !format_path(path, fmt, ap)) return 0;
  if (!resolve(h, base, path, strlen(path), whole, 1, &r)) return 0;
  // A path without a final component (such as "" or "/") names no value, so nothing is set.
  if (r.name == NULL) return 0;
  return hive_child_set_value(r.parent, r.name, r.len, value, strlen(value));
}

int hive_set_value(struct hive *h, struct hive_entry *base, const char *value, const char *fmt,
                   ...) {
  va_list ap;
  va_start(ap, fmt);
  int ok = set_value(h, base, 0, value, fmt, ap);
  va_end(ap);
  return ok;
}

int hive_set_value_whole(struct hive *h, struct hive_entry *base, const char *value,
                         const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int ok = set_value(h, base, 1, value, fmt, ap);
  va_end(ap);
  return ok;
}

int hive_set_number(struct hive *h, struct hive_entry *base, int number, const char *fmt, ...) {
  // Sixteen bytes hold any int in decimal; "-2147483648" needs 12 bytes with its NUL.
  char text[16];
  snprintf(text, sizeof(text), "%d", number);
  va_list ap;
  va_start(ap, fmt);
  int ok = set_value(h, base, 0, text, fmt, ap);
  va_end(ap);
  return ok;
}

HIVE_PRINTF(3, 0) static const char *get_value(struct hive *h, struct hive_entry *base,
                                               const char *fmt, va_list ap) {
  char path[HIVE_PATH_MAX + 1];
  if (!format_path(path, fmt, ap)) return NULL;
  struct hive_entry *e = lookup(h, base, path, 0);
  return e != NULL && e->kind == HIVE_VALUE ? e->u.value : NULL;
}

const char *hive_get_value(struct hive *h, struct hive_entry *base, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char *v = get_value(h, base, fmt, ap);
  va_end(ap);
  return v;
}

// Skips leading whitespace, takes an optional sign, and needs at least one digit. Text after the
// digits is ignored, so "12abc" gives 12.
int hive_parse_number(const char *text, int *out) {
  const char *p = text;
  if (p == NULL) return 0;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') p++;
  int negative = 0;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return 0;
  long long n = 0;
  while (*p >= '0' && *p <= '9') {
    // Accumulation stops once n passes INT_MAX + 1, so n cannot overflow, while the remaining
    // digits are still consumed. "99999999999" clamps to INT_MAX; "-2147483648" reaches 2147483648
    // and negates to exactly INT_MIN.
    if (n <= (long long)INT_MAX + 1) n = n * 10 + (*p - '0');
    p++;
  }
  if (negative) n = -n;
  if (n > INT_MAX) n = INT_MAX;
  if (n < INT_MIN) n = INT_MIN;
  *out = (int)n;
  return 1;
}

int hive_get_number(struct hive *h, struct hive_entry *base, int def, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char *v = get_value(h, base, fmt, ap);
  va_end(ap);
  int n;
  // def covers a missing path, a branch at the path, and text with no leading digits.
  return hive_parse_number(v, &n) ? n : def;
}

// Removes a value or a whole branch subtree. It returns 0 when the path names nothing or has no
// final component.
int hive_remove(struct hive *h, struct hive_entry *base, const char *fmt, ...) {
  char path[HIVE_PATH_MAX + 1];
  struct resolved r;
  struct htab_pos pos;
  va_list ap;
  va_start(ap, fmt);
  int ok = h != NULL && format_path(path, fmt, ap);
  va_end(ap);
  if (!ok || !resolve(h, base, path, strlen(path), 0, 0, &r) || r.name == NULL) return 0;
  if (r.parent->kind != HIVE_BRANCH) return 0;
  if (!htab_find(r.parent->u.children, r.name, r.len, &pos)) return 0;
  struct hive_entry *e = (struct hive_entry *)htab_value(pos);
  // Taken out of the table before freeing, because the table's key is the name stored inside the
  // entry.
  htab_remove(r.parent->u.children, pos);
  hive_entry_free(hive_branch_arena(r.parent), e);
  return 1;
}

void hive_iter_start(const struct hive_entry *branch, struct hive_iter *it) {
  // A NULL or value entry gets a null pool and slot -1 in place of a children table.
  if (branch == NULL || branch->kind != HIVE_BRANCH) {
    it->it.pool = NULL;
    it->it.slot = -1;
    return;
  }
  htab_iter_start(branch->u.children, &it->it);
}

struct hive_entry *hive_iter_next(struct hive_iter *it) {
  struct htab_pos pos;
  if (!htab_iter_next(&it->it, &pos)) return NULL;
  return (struct hive_entry *)htab_value(pos);
}

size_t hive_child_count(const struct hive_entry *branch) {
  if (branch == NULL || branch->kind != HIVE_BRANCH) return 0;
  // Counts direct children only, not the whole subtree.
  return branch->u.children->count;
}
