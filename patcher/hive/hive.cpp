// Hive tree: entries, path resolution and the operations on a hive.
#include "hive.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hive_internal.h"

// A value entry is one allocation: header, name, then the text it was created with.
static struct hive_entry *value_entry_new(const char *name, size_t len, const char *value,
                                          size_t value_len) {
  if (len > UINT32_MAX || value_len > UINT32_MAX) return NULL;
  struct hive_entry *e = (struct hive_entry *)malloc(sizeof(*e) + len + 1 + value_len + 1);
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
  e->value_heap = 0;
  e->value_cap = (uint32_t)value_len;
  e->u.value = v;
  return e;
}

// A branch entry is one allocation: header, children table, name.
static struct hive_entry *branch_entry_new(const char *name, size_t len) {
  if (len > UINT32_MAX) return NULL;
  struct hive_entry *e = (struct hive_entry *)malloc(sizeof(*e) + sizeof(struct htab) + len + 1);
  if (e == NULL) return NULL;
  struct htab *t = (struct htab *)(e + 1);
  htab_init(t, 0);
  char *n = (char *)(t + 1);
  memcpy(n, name, len);
  n[len] = '\0';
  e->name = n;
  e->name_len = (uint32_t)len;
  e->kind = HIVE_BRANCH;
  e->value_heap = 0;
  e->value_cap = 0;
  e->u.children = t;
  return e;
}

void hive_entry_free(struct hive_entry *e) {
  if (e == NULL) return;
  if (e->kind == HIVE_BRANCH) {
    struct htab_iter it;
    struct htab_pos pos;
    htab_iter_start(e->u.children, &it);
    while (htab_iter_next(&it, &pos)) hive_entry_free((struct hive_entry *)htab_value(pos));
    htab_free(e->u.children);
  } else if (e->kind == HIVE_VALUE && e->value_heap) {
    free(e->u.value);
  }
  free(e);
}

static int entry_set_text(struct hive_entry *e, const char *value, size_t value_len) {
  if (value_len <= e->value_cap) {
    memmove(e->u.value, value, value_len);
    e->u.value[value_len] = '\0';
    return 1;
  }
  if (value_len > UINT32_MAX) return 0;
  char *copy = (char *)malloc(value_len + 1);
  if (copy == NULL) return 0;
  memcpy(copy, value, value_len);
  copy[value_len] = '\0';
  if (e->value_heap) free(e->u.value);
  e->u.value = copy;
  e->value_cap = (uint32_t)value_len;
  e->value_heap = 1;
  return 1;
}

struct hive_entry *hive_child(const struct hive_entry *branch, const char *name, size_t len) {
  struct htab_pos pos;
  if (branch == NULL || branch->kind != HIVE_BRANCH) return NULL;
  if (!htab_find(branch->u.children, name, len, &pos)) return NULL;
  return (struct hive_entry *)htab_value(pos);
}

struct hive_entry *hive_child_branch(struct hive_entry *branch, const char *name, size_t len) {
  struct htab_pos pos;
  if (branch == NULL || branch->kind != HIVE_BRANCH) return NULL;
  uint32_t hash = htab_hash(name, len);
  if (htab_find_hashed(branch->u.children, name, len, hash, &pos)) {
    struct hive_entry *e = (struct hive_entry *)htab_value(pos);
    return e->kind == HIVE_BRANCH ? e : NULL;
  }
  struct hive_entry *e = branch_entry_new(name, len);
  if (e == NULL) return NULL;
  if (!htab_insert_hashed(branch->u.children, e->name, len, hash, e, NULL)) {
    hive_entry_free(e);
    return NULL;
  }
  return e;
}

int hive_child_set_value(struct hive_entry *branch, const char *name, size_t len,
                         const char *value, size_t value_len) {
  struct htab_pos pos;
  if (branch == NULL || branch->kind != HIVE_BRANCH) return 0;
  uint32_t hash = htab_hash(name, len);
  if (htab_find_hashed(branch->u.children, name, len, hash, &pos)) {
    struct hive_entry *e = (struct hive_entry *)htab_value(pos);
    if (e->kind != HIVE_VALUE) return 0;
    return entry_set_text(e, value, value_len);
  }
  struct hive_entry *e = value_entry_new(name, len, value, value_len);
  if (e == NULL) return 0;
  if (!htab_insert_hashed(branch->u.children, e->name, len, hash, e, NULL)) {
    hive_entry_free(e);
    return 0;
  }
  return 1;
}

struct hive *hive_new(void) {
  struct hive *h = (struct hive *)malloc(sizeof(*h));
  if (h == NULL) return NULL;
  h->root = branch_entry_new("", 0);
  if (h->root == NULL) {
    free(h);
    return NULL;
  }
  return h;
}

void hive_free(struct hive *h) {
  if (h == NULL) return;
  hive_entry_free(h->root);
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
    if (*p == '\\' && p + 1 < end) p++;
    p++;
  }
  return p;
}

// Walks every component but the last; in create mode missing branches are made.
// Empty components (doubled or trailing slashes) are skipped.
static int resolve(struct hive *h, struct hive_entry *base, const char *path, size_t len,
                   int whole, int create, struct resolved *r) {
  struct hive_entry *cur = base != NULL ? base : h->root;
  if (whole) {
    r->parent = cur;
    r->name = path;
    r->len = len;
    return cur->kind == HIVE_BRANCH;
  }
  const char *p = path;
  const char *end = path + len;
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
      child = hive_child_branch(cur, p, (size_t)(e - p));
      if (child == NULL) return 0;
    } else if (child->kind != HIVE_BRANCH) {
      return 0;
    }
    cur = child;
    p = next;
  }
  r->parent = cur;
  return 1;
}

// Formats the path template; 0 when it does not fit.
HIVE_PRINTF(2, 0) static int format_path(char *buf, const char *fmt, va_list ap) {
  int n = vsnprintf(buf, HIVE_PATH_MAX + 1, fmt, ap);
  return n >= 0 && n <= HIVE_PATH_MAX;
}

static struct hive_entry *lookup(struct hive *h, struct hive_entry *base, const char *path,
                                 int whole) {
  struct resolved r;
  if (h == NULL) return NULL;
  if (!resolve(h, base, path, strlen(path), whole, 0, &r)) return NULL;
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

int hive_parse_number(const char *text, int *out) {
  const char *p = text;
  if (p == NULL) return 0;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') p++;
  int negative = 0;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return 0;
  long long n = 0;
  while (*p >= '0' && *p <= '9') {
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
  return hive_parse_number(v, &n) ? n : def;
}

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
  htab_remove(r.parent->u.children, pos);
  hive_entry_free(e);
  return 1;
}

void hive_iter_start(const struct hive_entry *branch, struct hive_iter *it) {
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
  return branch->u.children->count;
}
