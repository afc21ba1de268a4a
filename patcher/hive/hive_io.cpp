// Hive text format: the line reader (dots for depth, name=value, #include) and the writer.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "hive.h"
#include "hive_internal.h"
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
  const char *nul = (const char *)memchr(start, '\0', n);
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
};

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
  while (reader_next(r, &line, &len)) {
    line_number++;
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
  r.eof = r.error = 0;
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

int hive_load_into(struct hive *h, struct hive_entry *branch, const char *path) {
  struct include_chain chain;
  if (h == NULL || branch == NULL || branch->kind != HIVE_BRANCH) return -1;
  chain.depth = 0;
  chain.included = 0;
  return load_file(h, branch, path, &chain);
}

int hive_load(struct hive *h, const char *path) {
  if (h == NULL) return -1;
  return hive_load_into(h, h->root, path);
}

// Buffered output over a stdio stream.
struct writer {
  FILE *f;
  char *buf;
  size_t n;
  int error;
};

#define WRITE_CHUNK 65536

static void writer_flush(struct writer *w) {
  if (w->n > 0 && !w->error && fwrite(w->buf, 1, w->n, w->f) != w->n) w->error = 1;
  w->n = 0;
}

static void writer_put(struct writer *w, const char *data, size_t len) {
  if (w->n + len > WRITE_CHUNK) {
    writer_flush(w);
    if (len > WRITE_CHUNK) {
      if (!w->error && fwrite(data, 1, len, w->f) != len) w->error = 1;
      return;
    }
  }
  memcpy(w->buf + w->n, data, len);
  w->n += len;
}

static void write_branch(struct writer *w, const struct hive_entry *branch, int depth) {
  struct hive_iter it;
  hive_iter_start(branch, &it);
  for (struct hive_entry *e = hive_iter_next(&it); e != NULL; e = hive_iter_next(&it)) {
    int value = e->kind == HIVE_VALUE;
    size_t line = (size_t)depth + e->name_len + 1 + (value ? 1 + (size_t)e->value_len : 0);
    if (w->n + line > WRITE_CHUNK) writer_flush(w);
    if (line <= WRITE_CHUNK) {
      // The whole line fits the buffer: copy it in place.
      char *p = w->buf + w->n;
      memset(p, '.', (size_t)depth);
      p += depth;
      memcpy(p, e->name, e->name_len);
      p += e->name_len;
      if (value) {
        *p++ = '=';
        memcpy(p, e->u.value, e->value_len);
        p += e->value_len;
      }
      *p++ = '\n';
      w->n += line;
    } else {
      for (int left = depth; left > 0; left--) writer_put(w, ".", 1);
      writer_put(w, e->name, e->name_len);
      if (value) {
        writer_put(w, "=", 1);
        writer_put(w, e->u.value, e->value_len);
      }
      writer_put(w, "\n", 1);
    }
    if (e->kind == HIVE_BRANCH) write_branch(w, e, depth + 1);
  }
}

static int write_tree(const struct hive *h, FILE *f) {
  struct writer w;
  w.f = f;
  w.n = 0;
  w.error = 0;
  w.buf = (char *)malloc(WRITE_CHUNK);
  if (w.buf == NULL) return -1;
  write_branch(&w, h->root, 0);
  writer_flush(&w);
  free(w.buf);
  if (fflush(f) != 0 || ferror(f)) w.error = 1;
  return w.error ? -1 : 0;
}

// Saves through a temporary file beside the target, renamed over it once complete,
// so a failed write never leaves a truncated hive behind. When no file can be
// created beside it (for example a directory without write permission where the
// file itself is writable), the file is rewritten in place.
int hive_save(const struct hive *h, const char *path) {
  if (h == NULL) return -1;
  if (path == NULL) return write_tree(h, stdout);
  std::string target = trelmon::platform::native_path(path);
  std::string temp = target + "." + std::to_string((long)getpid()) + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    FILE *f = fopen(target.c_str(), "w");
    if (f == NULL) return -1;
    int result = write_tree(h, f);
    if (fclose(f) != 0) result = -1;
    return result;
  }
  struct stat st;
  if (stat(target.c_str(), &st) == 0) (void)fchmod(fd, st.st_mode & 07777);
  FILE *f = fdopen(fd, "w");
  if (f == NULL) {
    close(fd);
    unlink(temp.c_str());
    return -1;
  }
  int result = write_tree(h, f);
  if (fclose(f) != 0) result = -1;
  if (result == 0 && rename(temp.c_str(), target.c_str()) != 0) result = -1;
  if (result != 0) unlink(temp.c_str());
  return result;
}
