// Hive text format: the line reader (dots for depth, name=value, #include) and the writer.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "hive.h"
#include "hive_internal.h"
#include "platform/files.h"
#include "platform/paths.h"

#define READ_CHUNK 65536

// Reads lines as fgets into a buffer of HIVE_LINE_MAX + 1 bytes would: at most
// HIVE_LINE_MAX bytes at a time, up to and including a line feed. Lines point into
// the reader's own buffer and are cut at an embedded NUL, as a C string would be.
struct line_reader {
  FILE *f;
  char *buf;    // READ_CHUNK + HIVE_LINE_MAX bytes
  size_t pos;   // start of unread data
  size_t end;   // end of buffered data
  int eof;      // no more data from f
  int error;    // a read failed
  int cut;      // the last line was cut at HIVE_LINE_MAX (the physical line goes on)
  int had_nul;  // the last line held a NUL byte
};

static int reader_fill(struct line_reader *r) {
  if (r->pos > 0) {
    memmove(r->buf, r->buf + r->pos, r->end - r->pos);
    r->end -= r->pos;
    r->pos = 0;
  }
  while (!r->eof && r->end < READ_CHUNK) {
    size_t n = fread(r->buf + r->end, 1, READ_CHUNK + HIVE_LINE_MAX - r->end, r->f);
    r->end += n;
    if (n == 0) {
      if (ferror(r->f)) r->error = 1;
      r->eof = 1;
    }
  }
  return 1;
}

// Next line: its bytes and length (NUL-cut), or 0 at the end of the data.
static int reader_next(struct line_reader *r, const char **line, size_t *len) {
  if (r->end - r->pos < HIVE_LINE_MAX && !r->eof) reader_fill(r);
  size_t avail = r->end - r->pos;
  if (avail == 0) return 0;
  size_t take = avail < HIVE_LINE_MAX ? avail : HIVE_LINE_MAX;
  const char *start = r->buf + r->pos;
  const char *nl = (const char *)memchr(start, '\n', take);
  size_t n = nl != NULL ? (size_t)(nl - start) + 1 : take;
  r->pos += n;
  r->cut = nl == NULL && n == HIVE_LINE_MAX && r->pos < r->end;
  const char *nul = (const char *)memchr(start, '\0', n);
  r->had_nul = nul != NULL;
  *line = start;
  *len = nul != NULL ? (size_t)(nul - start) : n;
  return 1;
}

// Files open through #include, to refuse cycles and over-long chains.
struct include_chain {
  dev_t dev[HIVE_MAX_INCLUDES];
  ino_t ino[HIVE_MAX_INCLUDES];
  int known[HIVE_MAX_INCLUDES];
  int depth;
  int included;  // files included so far by this load: includes at several branches
                 // would otherwise multiply the work with every level of the chain
  struct hive_load_notes *notes;  // what the outermost file holds that a save drops
};

static void note(int *slot, int line_number) {
  if (*slot == 0) *slot = line_number;
}

static int load_file(struct hive *h, struct hive_entry *base, const char *path,
                     struct include_chain *chain);

static inline int is_blank(char c) { return c == ' ' || c == '\t'; }

// First "=" not escaped by a backslash, or NULL.
static const char *find_equals(const char *p, const char *end) {
  const char *eq = (const char *)memchr(p, '=', (size_t)(end - p));
  if (eq == NULL) return NULL;
  if (memchr(p, '\\', (size_t)(eq - p)) == NULL) return eq;
  while (p < end) {
    if (*p == '\\' && p + 1 < end) {
      p += 2;
      continue;
    }
    if (*p == '=') return p;
    p++;
  }
  return NULL;
}

static int read_lines(struct hive *h, struct hive_entry *base, struct line_reader *r,
                      struct include_chain *chain) {
  // current[d]: the branch read most recently at depth d (NULL when that line could
  // not become a branch; lines under it are dropped).
  struct hive_entry *current[HIVE_MAX_DEPTH + 1];
  int last_branch_depth = -1;
  int line_number = 0;
  const char *line;
  size_t len;
  // Notes are kept for the outermost file only: an included file is noted as its line.
  struct hive_load_notes *notes = chain->depth == 1 ? chain->notes : NULL;
  while (reader_next(r, &line, &len)) {
    line_number++;
    if (notes != NULL) {
      if (r->had_nul) note(&notes->nul_line, line_number);
      if (r->cut) note(&notes->long_line, line_number);
    }
    const char *p = line;
    const char *end = line + len;
    int depth = 0;
    while (p < end && *p == '.') {
      depth++;
      p++;
      while (p < end && is_blank(*p)) p++;
    }
    while (p < end && is_blank(*p)) p++;
    if (depth > last_branch_depth + 1 || depth > HIVE_MAX_DEPTH) return line_number;
    if (end > p && end[-1] == '\n') {
      end--;
      if (end > p && end[-1] == '\r') end--;
    }
    if (p == end) continue;
    struct hive_entry *parent = depth == 0 ? base : current[depth - 1];
    if ((size_t)(end - p) >= 8 && memcmp(p, "#include", 8) == 0) {
      if (notes != NULL) note(&notes->include_line, line_number);
      const char *name = p + 8;
      while (name < end && is_blank(*name)) name++;
      if (parent != NULL && name < end) {
        std::string file(name, (size_t)(end - name));
        // Open or read failures of an included file are ignored, as are its
        // over-nested lines: the including file goes on.
        (void)load_file(h, parent, file.c_str(), chain);
      }
      continue;
    }
    const char *eq = find_equals(p, end);
    if (eq == NULL) {
      current[depth] = parent != NULL ? hive_child_branch(parent, p, (size_t)(end - p)) : NULL;
      last_branch_depth = depth;
      continue;
    }
    if (parent == NULL) continue;
    const char *name_end = eq;
    while (name_end > p && is_blank(name_end[-1])) name_end--;
    const char *v = eq + 1;
    while (v < end && is_blank(*v)) v++;
    if (v < end && *v == '"') {
      v++;
      if (end > v && end[-1] == '"') end--;
    }
    (void)hive_child_set_value(parent, p, (size_t)(name_end - p), v, (size_t)(end - v));
  }
  return 0;
}

static int load_stream(struct hive *h, struct hive_entry *base, FILE *f,
                       struct include_chain *chain) {
  struct line_reader r;
  r.f = f;
  r.buf = (char *)malloc(READ_CHUNK + HIVE_LINE_MAX);
  if (r.buf == NULL) return -1;
  r.pos = r.end = 0;
  r.eof = r.error = r.cut = r.had_nul = 0;
  int result = read_lines(h, base, &r, chain);
  if (result == 0 && r.error) result = -1;
  free(r.buf);
  return result;
}

static int load_file(struct hive *h, struct hive_entry *base, const char *path,
                     struct include_chain *chain) {
  if (chain->depth >= HIVE_MAX_INCLUDES) return -1;
  if (chain->depth > 0 && chain->included >= HIVE_MAX_INCLUDED_FILES) return -1;
  FILE *f = path != NULL ? fopen(trelmon::platform::native_path(path).c_str(), "r") : stdin;
  if (f == NULL) return -1;
  struct stat st;
  int known = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  // Only regular files are included: a device or a pipe could block the load forever.
  if (!known && chain->depth > 0) {
    fclose(f);
    return -1;
  }
  if (known) {
    for (int i = 0; i < chain->depth; i++) {
      if (chain->known[i] && chain->dev[i] == st.st_dev && chain->ino[i] == st.st_ino) {
        if (f != stdin) fclose(f);
        return -1;
      }
    }
  }
  chain->dev[chain->depth] = known ? st.st_dev : 0;
  chain->ino[chain->depth] = known ? st.st_ino : 0;
  chain->known[chain->depth] = known;
  if (chain->depth > 0) chain->included++;
  chain->depth++;
  int result = load_stream(h, base, f, chain);
  chain->depth--;
  if (f != stdin) fclose(f);
  return result;
}

int hive_load_noted(struct hive *h, struct hive_entry *branch, const char *path,
                    struct hive_load_notes *notes) {
  struct include_chain chain;
  if (notes != NULL) memset(notes, 0, sizeof *notes);
  if (h == NULL || branch == NULL || branch->kind != HIVE_BRANCH) return -1;
  chain.depth = 0;
  chain.included = 0;
  chain.notes = notes;
  return load_file(h, branch, path, &chain);
}

int hive_load_into(struct hive *h, struct hive_entry *branch, const char *path) {
  return hive_load_noted(h, branch, path, NULL);
}

// Mirrors the reader above: the line the writer makes for the entry must give back
// this very name, kind and value.
const char *hive_unstorable(const char *name, size_t name_len, const char *value,
                            size_t value_len, int depth) {
  if (depth > HIVE_MAX_DEPTH) return "it is nested deeper than a hive can hold";
  if (memchr(name, '\n', name_len) != NULL || memchr(name, '\0', name_len) != NULL ||
      (value != NULL && (memchr(value, '\n', value_len) != NULL ||
                         memchr(value, '\0', value_len) != NULL)))
    return "it contains a line break or a NUL byte";
  if (name_len > 0 && (name[0] == '.' || is_blank(name[0])))
    return "the name starts with a dot or a blank, which would be read as nesting";
  if (name_len >= 8 && memcmp(name, "#include", 8) == 0)
    return "the name starts with #include, which would be read as an include line";
  if (find_equals(name, name + name_len) != NULL)
    return "the name contains \"=\", which would end the name there";
  if ((size_t)depth + name_len + (value != NULL ? 1 + value_len : 0) + 1 > HIVE_LINE_MAX)
    return "its line would be longer than the 1022 characters the reader takes at once";
  if (value == NULL) {
    if (name_len == 0) return "a branch needs a name";
    if (name[name_len - 1] == '\r') return "the name ends with a carriage return";
    return NULL;
  }
  if (name_len > 0 && is_blank(name[name_len - 1])) return "the name ends with a blank";
  // A backslash that escapes nothing inside the name would escape the "=" after it.
  for (size_t i = 0; i < name_len; i++) {
    if (name[i] == '\\') {
      if (i + 1 == name_len) return "the name ends with a backslash, which would escape the \"=\"";
      i++;
    }
  }
  if (value_len > 0 && is_blank(value[0])) return "the value starts with a blank";
  if (value_len > 0 && value[0] == '"') return "the value starts with a double quote";
  if (value_len > 0 && value[value_len - 1] == '\r')
    return "the value ends with a carriage return";
  return NULL;
}

int hive_load(struct hive *h, const char *path) {
  if (h == NULL) return -1;
  return hive_load_into(h, h->root, path);
}

// The text of a saved tree: for each child in enumeration order, depth first, as
// many dots as the depth, then the name and a line feed (a branch, followed by its
// children) or name=value and a line feed.
static void write_branch(std::string &out, const struct hive_entry *branch, int depth) {
  struct hive_iter it;
  hive_iter_start(branch, &it);
  for (struct hive_entry *e = hive_iter_next(&it); e != NULL; e = hive_iter_next(&it)) {
    out.append((size_t)depth, '.');
    out.append(e->name, e->name_len);
    if (e->kind == HIVE_VALUE) {
      out += '=';
      out.append(e->u.value, e->value_len);
    }
    out += '\n';
    if (e->kind == HIVE_BRANCH) write_branch(out, e, depth + 1);
  }
}

static int write_stdout(const std::string &text) {
  if (fwrite(text.data(), 1, text.size(), stdout) != text.size()) return -1;
  return fflush(stdout) == 0 && !ferror(stdout) ? 0 : -1;
}

int hive_save(const struct hive *h, const char *path) {
  if (h == NULL) return -1;
  std::string text;
  try {
    write_branch(text, h->root, 0);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  if (path == NULL) return write_stdout(text);
  std::string target = trelmon::platform::native_path(path);
  trelmon::platform::remove_stale_temporaries(target);
  return trelmon::platform::write_file_atomically(target, text) ? 0 : -1;
}
