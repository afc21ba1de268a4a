// Hive: the tree of named branches and text values behind every patcher file.
//
// Entries are addressed by path templates formatted printf-style (at most 255
// characters once formatted; longer paths are refused). "/" separates components,
// a leading "/" starts from the root, otherwise from the base branch (NULL: the
// root). A backslash makes the next character ordinary and stays in the name.
// The *_whole variants take the whole formatted text as one name under the base.
// Lookups return NULL (or the default) and never fail loudly.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "hive_arena.h"
#include "hive_table.h"

#define HIVE_PATH_MAX 255     // longest formatted path
#define HIVE_LINE_MAX 1022    // longest line the reader takes at once
#define HIVE_MAX_DEPTH 126    // deepest nesting the reader accepts
#define HIVE_MAX_INCLUDES 16  // longest chain of files open through #include
#define HIVE_MAX_INCLUDED_FILES 1024  // files one load may include in all

enum hive_kind { HIVE_UNSET = 0, HIVE_BRANCH = 1, HIVE_VALUE = 2 };

struct hive_entry {
  const char *name;     // name bytes, NUL-terminated (names never contain NUL)
  uint32_t name_len;    // name length
  uint32_t value_len;   // length of the value text
  uint32_t value_cap;   // bytes available at value (not counting the NUL)
  uint32_t inline_cap;  // text bytes allocated with the entry itself
  uint8_t kind;         // enum hive_kind
  union {
    char *value;            // HIVE_VALUE: the text, NUL-terminated
    struct htab *children;  // HIVE_BRANCH: the children, values are hive_entry *
  } u;
};

struct hive {
  struct hive_entry *root;  // unnamed root branch
  struct arena arena;       // every entry, text and children pool of the tree
};

struct hive_iter {
  struct htab_iter it;
};

#if defined(__GNUC__)
#define HIVE_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define HIVE_PRINTF(f, a)
#endif

// A new, empty hive; NULL when memory runs out.
struct hive *hive_new(void);
// Frees the whole tree (NULL is accepted).
void hive_free(struct hive *h);

// Loads a file (Windows-style or native path; NULL: standard input) into the tree,
// merging with what is there. 0 on success, -1 when the file cannot be opened or
// read, else the number of the first line nested too deep (lines before it stay).
int hive_load(struct hive *h, const char *path);
// Loads into the given branch instead of the root.
int hive_load_into(struct hive *h, struct hive_entry *branch, const char *path);
// Writes the tree (NULL: standard output). 0, or -1 when the file cannot be created
// or a write fails. A file is written whole to a temporary beside it, synced and
// renamed over it: a failed or interrupted save leaves the old file as it was, and
// temporaries of saves that died are removed by the next save. A symbolic link is
// followed (the file it leads to is replaced; the link stays).
int hive_save(const struct hive *h, const char *path);

// What a load met that a save would not write back (line numbers of the first
// occurrence in the loaded file itself, 0 when none).
struct hive_load_notes {
  int nul_line;      // a line holding a NUL byte: the rest of that line was not read
  int long_line;     // a line longer than HIVE_LINE_MAX, read as several lines
  int include_line;  // an #include line: its entries were merged in, the line is gone
};
// As hive_load_into, and fills notes (which may be NULL).
int hive_load_noted(struct hive *h, struct hive_entry *branch, const char *path,
                    struct hive_load_notes *notes);

// Why an entry at the given depth (0 for children of the root) would not read back
// the same after a save, or NULL when it would. The value is NULL for a branch.
const char *hive_unstorable(const char *name, size_t name_len, const char *value,
                            size_t value_len, int depth);

struct hive_entry *hive_find_branch(struct hive *h, struct hive_entry *base, const char *fmt, ...)
    HIVE_PRINTF(3, 4);
struct hive_entry *hive_find_branch_whole(struct hive *h, struct hive_entry *base,
                                          const char *fmt, ...) HIVE_PRINTF(3, 4);
// The existing or a new branch; NULL when the entry exists as a value.
struct hive_entry *hive_make_branch(struct hive *h, struct hive_entry *base, const char *fmt, ...)
    HIVE_PRINTF(3, 4);
struct hive_entry *hive_make_branch_whole(struct hive *h, struct hive_entry *base,
                                          const char *fmt, ...) HIVE_PRINTF(3, 4);
// 1 when the entry now holds the text; 0 when it is a branch (left unchanged), the
// path is refused or memory runs out.
int hive_set_value(struct hive *h, struct hive_entry *base, const char *value, const char *fmt, ...)
    HIVE_PRINTF(4, 5);
int hive_set_value_whole(struct hive *h, struct hive_entry *base, const char *value,
                         const char *fmt, ...) HIVE_PRINTF(4, 5);
int hive_set_number(struct hive *h, struct hive_entry *base, int number, const char *fmt, ...)
    HIVE_PRINTF(4, 5);
// The text when the entry is a value, else NULL.
const char *hive_get_value(struct hive *h, struct hive_entry *base, const char *fmt, ...)
    HIVE_PRINTF(3, 4);
// The leading decimal number of the value, or def when absent or not a number.
int hive_get_number(struct hive *h, struct hive_entry *base, int def, const char *fmt, ...)
    HIVE_PRINTF(4, 5);
// Removes the entry and its subtree; 1 when removed, 0 when missing.
int hive_remove(struct hive *h, struct hive_entry *base, const char *fmt, ...) HIVE_PRINTF(3, 4);

// Entry lookup by an already formatted path (no template), for tools.
struct hive_entry *hive_lookup(struct hive *h, struct hive_entry *base, const char *path, int whole);

// Children of a branch in enumeration order. Do not add or remove children of the
// branch while walking it.
void hive_iter_start(const struct hive_entry *branch, struct hive_iter *it);
struct hive_entry *hive_iter_next(struct hive_iter *it);
size_t hive_child_count(const struct hive_entry *branch);

// Leading-decimal parse (leading white space, optional sign, digits; the rest is
// ignored; clamped to the int range). 1 and *out set when digits were found.
int hive_parse_number(const char *text, int *out);
