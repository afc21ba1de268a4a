// hivetool: dumps, queries and edits hive files with the patcher's own reader and writer.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "hive/hive.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/tool_version.h"

static const char usage_text[] =
    "Usage: hivetool [--lock-wait SECONDS] COMMAND FILE [ARGUMENTS]\n"
    "Reads and edits hive files (trees of branches and name=value lines).\n"
    "\n"
    "Commands:\n"
    "  dump FILE              write the hive exactly as the patcher would save it\n"
    "  get FILE PATH          print the value at PATH\n"
    "  set FILE PATH VALUE    set the value at PATH, creating branches (and the file)\n"
    "  remove FILE PATH       remove the entry at PATH with everything under it\n"
    "  list FILE [PATH]       list the children of the branch at PATH (default: the root),\n"
    "                         a branch as its name, a value as name=value\n"
    "\n"
    "PATH: components separated by \"/\"; a backslash makes the next character ordinary.\n"
    "set and remove rewrite FILE only when every entry reads back the same afterwards:\n"
    "they refuse files with NUL bytes, over-long lines or #include lines, and names or\n"
    "values the format cannot hold (leading dots, blanks or quotes, \"=\" in a name, ...).\n"
    "Writers take FILE.lock beside the file (the file a symbolic link leads to) and wait\n"
    "for it at most --lock-wait seconds (default 10).\n"
    "Exit codes: 0 done, 1 not found or failed, 2 usage error, unreadable file or\n"
    "refused change (the file is left as it was).\n";

// Set only by --lock-wait in main, and read by take_lock as the longest time a writer waits for
// the lock.
static double lock_wait_seconds = 10.0;

static int usage_error(const char *what) {
  fprintf(stderr, "hivetool: %s\n%s", what, usage_text);
  return 2;
}

// Loads FILE; 0 when complete, 1 when a line was nested too deep (reported),
// 2 when unreadable (reported). missing_ok: a file that does not exist is empty.
static int load(struct hive *h, const char *file, int missing_ok, struct hive_load_notes *notes) {
  // A negative result means the file could not be read; a positive one is the line at which
  // loading stopped, which the message below prints.
  int rc = hive_load_noted(h, h->root, file, notes);
  if (rc == 0) return 0;
  if (rc < 0) {
    struct stat st;
    // Only a file that does not exist counts as empty under missing_ok; a stat failing for another
    // reason, or an existing file that did not load, is still reported as unreadable.
    if (missing_ok && stat(trelmon::platform::native_path(file).c_str(), &st) != 0 &&
        errno == ENOENT)
      return 0;
    fprintf(stderr, "Error loading hive %s\n", file);
    return 2;
  }
  fprintf(stderr, "Error loading hive %s (line %d)\n", file, rc);
  return 1;
}

// Reading commands show the file as read, and say what they could not read faithfully.
static int load_for_reading(struct hive *h, const char *file) {
  struct hive_load_notes notes;
  int rc = load(h, file, 0, &notes);
  // An incomplete load (1) still shows what was read, with its warnings, and the 1 is passed on to
  // the caller.
  if (rc == 2) return rc;
  if (notes.nul_line != 0)
    fprintf(stderr, "hivetool: warning: %s line %d holds a NUL byte; the rest of that line "
            "was not read\n", file, notes.nul_line);
  if (notes.long_line != 0)
    fprintf(stderr, "hivetool: warning: %s line %d is longer than %d characters and was read "
            "as several lines\n", file, notes.long_line, HIVE_LINE_MAX);
  if (notes.include_line != 0)
    fprintf(stderr, "hivetool: warning: %s line %d is an #include; the included entries are "
            "shown as if they were in the file\n", file, notes.include_line);
  return rc;
}

// The first entry below branch (at depth) that would not read back the same after a
// save: its path in *where and the reason; NULL when every entry would.
static const char *find_unstorable(const struct hive_entry *branch, int depth,
                                   const std::string &prefix, std::string *where) {
  // Walks depth first in iteration order and stops at the first entry hive_unstorable rejects,
  // checking each entry before its children.
  struct hive_iter it;
  hive_iter_start(branch, &it);
  for (struct hive_entry *e = hive_iter_next(&it); e != NULL; e = hive_iter_next(&it)) {
    // Paths start with "/" because the root prefix is empty: value "v" in branch "b" is reported
    // as "/b/v".
    std::string path = prefix + "/" + std::string(e->name, e->name_len);
    int value = e->kind == HIVE_VALUE;
    // A branch is checked by its name only, with a NULL value and length 0; depth tells how deep
    // it sits.
    const char *why = hive_unstorable(e->name, e->name_len, value ? e->u.value : NULL,
                                      value ? e->value_len : 0, depth);
    // The recursive call fills *where itself, so it is set here only when this entry is the one
    // rejected.
    if (why == NULL && e->kind == HIVE_BRANCH) why = find_unstorable(e, depth + 1, path, where);
    else if (why != NULL) *where = path;
    if (why != NULL) return why;
  }
  return NULL;
}

// An exclusive lock on FILE.lock beside the file, held until the process ends.
static int take_lock(const char *file) {
  // The lock sits beside the file the symbolic links lead to, so writers reaching the same file
  // through different links share one lock.
  std::string target = trelmon::platform::resolve_symlinks(trelmon::platform::native_path(file));
  std::string lock = target + ".lock";
  // O_NOFOLLOW makes the open fail when the lock path is itself a symbolic link; O_CLOEXEC keeps
  // the descriptor from programs this process executes.
  int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    fprintf(stderr, "hivetool: cannot open the lock file %s: %s; %s not changed\n", lock.c_str(),
            strerror(errno), file);
    return -1;
  }
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long pause_us = 1000;
  for (;;) {
    // The descriptor is returned, and the caller keeps no copy and does not close it, so the lock
    // lasts until the process exits.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    // EINTR is retried like a held lock; any other error ends the wait at once.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      fprintf(stderr, "hivetool: cannot lock %s: %s; %s not changed\n", lock.c_str(),
              strerror(errno), file);
      close(fd);
      return -1;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double waited = (double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9;
    // With --lock-wait 0 a writer tries once and gives up at the first refusal, since waited is
    // already at least 0.
    if (waited >= lock_wait_seconds) {
      fprintf(stderr, "hivetool: %s is being changed by another writer (lock %s still held "
              "after %g seconds); %s not changed\n", file, lock.c_str(), lock_wait_seconds, file);
      close(fd);
      return -1;
    }
    usleep((useconds_t)pause_us);
    // The pause doubles until it passes 50 ms, so tries are spaced 1, 2, 4, 8, 16, 32 and then 64
    // ms apart.
    if (pause_us < 50000) pause_us *= 2;
  }
}

// Lock, load and check FILE before a rewrite: 0 when the tree in h is exactly what
// the file holds and a save would write it back; otherwise the exit code (reported).
static int load_for_rewrite(struct hive *h, const char *file, int missing_ok) {
  // The lock is taken before loading so no other writer can change the file between this read and
  // the save.
  if (take_lock(file) < 0) return 2;
  struct hive_load_notes notes;
  int rc = load(h, file, missing_ok, &notes);
  // An incomplete and an unreadable file both end in exit code 2 here, unlike the reading
  // commands, which pass on 1.
  if (rc == 1) fprintf(stderr, "hivetool: %s not changed, it was not read completely\n", file);
  if (rc != 0) return 2;
  const char *why = NULL;
  int line = 0;
  // Only the first of these three conditions, in this order, is reported.
  if (notes.nul_line != 0) {
    line = notes.nul_line;
    why = "holds a NUL byte (is it a hive file?); a rewrite would drop the rest of that line";
  } else if (notes.long_line != 0) {
    line = notes.long_line;
    why = "is longer than the 1022 characters the reader takes at once; a rewrite would "
          "split it into several entries";
  } else if (notes.include_line != 0) {
    line = notes.include_line;
    why = "is an #include; a rewrite would copy the included entries into the file and drop "
          "the line";
  }
  if (why != NULL) {
    fprintf(stderr, "hivetool: %s not changed: line %d %s\n", file, line, why);
    return 2;
  }
  std::string where;
  // The tree as loaded is checked before any change, so a file already holding an entry that would
  // not read back the same is refused whatever the command is.
  why = find_unstorable(h->root, 0, "", &where);
  if (why != NULL) {
    fprintf(stderr, "hivetool: %s not changed: its entry %s would not read back the same "
            "after a rewrite: %s\n", file, where.c_str(), why);
    return 2;
  }
  return 0;
}

static int save(struct hive *h, const char *file) {
  // Given a file name hive_save writes that file; cmd_dump passes NULL to write standard output
  // instead.
  if (hive_save(h, file) != 0) {
    fprintf(stderr, "hivetool: cannot save %s: %s; it was left as it was\n", file, strerror(errno));
    return 1;
  }
  return 0;
}

static int cmd_dump(struct hive *h, const char *file) {
  int rc = load_for_reading(h, file);
  if (rc == 2) return 2;
  // NULL sends the hive to standard output in the form a save would write.
  if (hive_save(h, NULL) != 0) {
    fprintf(stderr, "hivetool: cannot write the hive to standard output\n");
    return 1;
  }
  // An incomplete load still prints what was read, then ends with 1.
  return rc;
}

static int cmd_get(struct hive *h, const char *file, const char *path) {
  int rc = load_for_reading(h, file);
  if (rc != 0) return rc;
  const char *value = hive_get_value(h, NULL, "%s", path);
  if (value == NULL) {
    fprintf(stderr, "hivetool: no value at %s in %s\n", path, file);
    return 1;
  }
  printf("%s\n", value);
  return 0;
}

static int cmd_set(struct hive *h, const char *file, const char *path, const char *value) {
  // A line break would turn into extra lines of the file.
  if (strpbrk(path, "\r\n") != NULL || strpbrk(value, "\r\n") != NULL)
    return usage_error("paths and values cannot contain line breaks");
  // The length is checked before the lock and the load, so an over-long path is refused without
  // touching the file.
  if (strlen(path) > HIVE_PATH_MAX) {
    fprintf(stderr, "hivetool: cannot set %s in %s: a path has at most %d characters; %s not "
            "changed\n", path, file, HIVE_PATH_MAX, file);
    return 2;
  }
  // missing_ok is 1 so that set starts from an empty tree and creates the file when it does not
  // exist.
  int rc = load_for_rewrite(h, file, 1);
  if (rc != 0) return rc;
  // The path goes through "%s", so a "%" in it is taken literally rather than as a format.
  if (!hive_set_value(h, NULL, value, "%s", path)) {
    fprintf(stderr, "hivetool: cannot set %s in %s (a branch, or below a value)\n", path, file);
    return 1;
  }
  std::string where;
  // The tree is checked again after the change because the new name or value may be one the format
  // cannot hold; nothing is written yet, so refusing leaves the file as it was.
  const char *why = find_unstorable(h->root, 0, "", &where);
  if (why != NULL) {
    fprintf(stderr, "hivetool: cannot set %s in %s: %s would not read back the same: %s; "
            "%s not changed\n", path, file, where.c_str(), why, file);
    return 2;
  }
  return save(h, file);
}

static int cmd_remove(struct hive *h, const char *file, const char *path) {
  // missing_ok is 0: a file that does not exist holds nothing to remove and is reported as
  // unreadable.
  int rc = load_for_rewrite(h, file, 0);
  if (rc != 0) return rc;
  if (!hive_remove(h, NULL, "%s", path)) {
    fprintf(stderr, "hivetool: no entry at %s in %s\n", path, file);
    return 1;
  }
  return save(h, file);
}

static int cmd_list(struct hive *h, const char *file, const char *path) {
  int rc = load_for_reading(h, file);
  if (rc != 0) return rc;
  struct hive_entry *branch = hive_find_branch(h, NULL, "%s", path);
  if (branch == NULL) {
    fprintf(stderr, "hivetool: no branch at %s in %s\n", path, file);
    return 1;
  }
  struct hive_iter it;
  hive_iter_start(branch, &it);
  for (struct hive_entry *e = hive_iter_next(&it); e != NULL; e = hive_iter_next(&it)) {
    // A value prints as name=value and a branch as its bare name, one per line.
    if (e->kind == HIVE_VALUE) printf("%s=%s\n", e->name, e->u.value);
    else printf("%s\n", e->name);
  }
  // The flush makes a write error on standard output end in 1.
  return fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  // --help or -h is honoured as the first argument whatever follows, while --version must stand
  // alone.
  if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(usage_text, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) return trelmon::tools::print_version("hivetool");
  int first = 1;
  if (argc >= 2 && strcmp(argv[1], "--lock-wait") == 0) {
    char *end = NULL;
    // A missing number sets -1 so the check below fails; !(x >= 0) rejects NaN as well as
    // negatives, and *end rejects trailing text such as "5s".
    lock_wait_seconds = argc >= 3 ? strtod(argv[2], &end) : -1;
    if (argc < 3 || end == argv[2] || *end != '\0' || !(lock_wait_seconds >= 0) ||
        lock_wait_seconds > 86400)
      return usage_error("--lock-wait needs a number of seconds (0 to 86400)");
    first = 3;
  }
  // Drops the option and its number so the rest reads as if they were absent: "hivetool
  // --lock-wait 5 get F P" has argc 6 before and 4 after, with argv[1] "get".
  argc -= first - 1;
  argv += first - 1;
  if (argc < 3) return usage_error("missing command or file");
  std::string cmd = argv[1];
  const char *file = argv[2];
  struct hive *h = hive_new();
  if (h == NULL) {
    fprintf(stderr, "hivetool: out of memory\n");
    return 1;
  }
  int rc;
  // Each command needs its exact argument count; any other combination is a usage error with exit
  // code 2.
  if (cmd == "dump" && argc == 3) rc = cmd_dump(h, file);
  else if (cmd == "get" && argc == 4) rc = cmd_get(h, file, argv[3]);
  else if (cmd == "set" && argc == 5) rc = cmd_set(h, file, argv[3], argv[4]);
  else if (cmd == "remove" && argc == 4) rc = cmd_remove(h, file, argv[3]);
  else if (cmd == "list" && (argc == 3 || argc == 4)) rc = cmd_list(h, file, argc == 4 ? argv[3] : "/");
  else rc = usage_error(("unknown command or wrong arguments: " + cmd).c_str());
  // The tree is freed on every path, a usage error included.
  hive_free(h);
  return rc;
}
