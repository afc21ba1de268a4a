// hivetool: dumps, queries and edits hive files with the patcher's own reader and writer.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "hive/hive.h"
#include "platform/paths.h"

static const char usage_text[] =
    "Usage: hivetool COMMAND FILE [ARGUMENTS]\n"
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
    "Exit codes: 0 done, 1 not found or failed, 2 usage error or unreadable file.\n";

static int usage_error(const char *what) {
  fprintf(stderr, "hivetool: %s\n%s", what, usage_text);
  return 2;
}

// Loads FILE; 0 when complete, 1 when a line was nested too deep (reported),
// 2 when unreadable (reported). missing_ok: a file that does not exist is empty.
static int load(struct hive *h, const char *file, int missing_ok) {
  int rc = hive_load(h, file);
  if (rc == 0) return 0;
  if (rc < 0) {
    struct stat st;
    if (missing_ok && stat(trelmon::platform::native_path(file).c_str(), &st) != 0 &&
        errno == ENOENT)
      return 0;
    fprintf(stderr, "Error loading hive %s\n", file);
    return 2;
  }
  fprintf(stderr, "Error loading hive %s (line %d)\n", file, rc);
  return 1;
}

static int cmd_dump(struct hive *h, const char *file) {
  int rc = load(h, file, 0);
  if (rc == 2) return 2;
  if (hive_save(h, NULL) != 0) {
    fprintf(stderr, "hivetool: cannot write the hive to standard output\n");
    return 1;
  }
  return rc;
}

static int cmd_get(struct hive *h, const char *file, const char *path) {
  int rc = load(h, file, 0);
  if (rc != 0) return rc;
  const char *value = hive_get_value(h, NULL, "%s", path);
  if (value == NULL) {
    fprintf(stderr, "hivetool: no value at %s in %s\n", path, file);
    return 1;
  }
  printf("%s\n", value);
  return 0;
}

static int save(struct hive *h, const char *file) {
  if (hive_save(h, file) != 0) {
    fprintf(stderr, "hivetool: cannot save %s\n", file);
    return 1;
  }
  return 0;
}

static int cmd_set(struct hive *h, const char *file, const char *path, const char *value) {
  // A line break would turn into extra lines of the file.
  if (strpbrk(path, "\r\n") != NULL || strpbrk(value, "\r\n") != NULL)
    return usage_error("paths and values cannot contain line breaks");
  int rc = load(h, file, 1);
  if (rc == 1) fprintf(stderr, "hivetool: %s not changed, it was not read completely\n", file);
  if (rc != 0) return rc;
  if (!hive_set_value(h, NULL, value, "%s", path)) {
    fprintf(stderr, "hivetool: cannot set %s in %s (a branch, or below a value)\n", path, file);
    return 1;
  }
  return save(h, file);
}

static int cmd_remove(struct hive *h, const char *file, const char *path) {
  int rc = load(h, file, 0);
  if (rc == 1) fprintf(stderr, "hivetool: %s not changed, it was not read completely\n", file);
  if (rc != 0) return rc;
  if (!hive_remove(h, NULL, "%s", path)) {
    fprintf(stderr, "hivetool: no entry at %s in %s\n", path, file);
    return 1;
  }
  return save(h, file);
}

static int cmd_list(struct hive *h, const char *file, const char *path) {
  int rc = load(h, file, 0);
  if (rc != 0) return rc;
  struct hive_entry *branch = hive_find_branch(h, NULL, "%s", path);
  if (branch == NULL) {
    fprintf(stderr, "hivetool: no branch at %s in %s\n", path, file);
    return 1;
  }
  struct hive_iter it;
  hive_iter_start(branch, &it);
  for (struct hive_entry *e = hive_iter_next(&it); e != NULL; e = hive_iter_next(&it)) {
    if (e->kind == HIVE_VALUE) printf("%s=%s\n", e->name, e->u.value);
    else printf("%s\n", e->name);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(usage_text, stdout);
    return 0;
  }
  if (argc < 3) return usage_error("missing command or file");
  std::string cmd = argv[1];
  const char *file = argv[2];
  struct hive *h = hive_new();
  if (h == NULL) {
    fprintf(stderr, "hivetool: out of memory\n");
    return 1;
  }
  int rc;
  if (cmd == "dump" && argc == 3) rc = cmd_dump(h, file);
  else if (cmd == "get" && argc == 4) rc = cmd_get(h, file, argv[3]);
  else if (cmd == "set" && argc == 5) rc = cmd_set(h, file, argv[3], argv[4]);
  else if (cmd == "remove" && argc == 4) rc = cmd_remove(h, file, argv[3]);
  else if (cmd == "list" && (argc == 3 || argc == 4)) rc = cmd_list(h, file, argc == 4 ? argv[3] : "/");
  else rc = usage_error(("unknown command or wrong arguments: " + cmd).c_str());
  hive_free(h);
  return rc;
}
