// cratetool: lists and extracts the entries of backup archives.
#include <stdio.h>
#include <string.h>

#include <string>

#include "archive/cratekit.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/tool_version.h"

// The same text goes to standard output for --help and to standard error after every usage error.
static const char usage_text[] =
    "Usage: cratetool COMMAND ARCHIVE [ARGUMENTS]\n"
    "Reads backup archives (NAME-REVISION.bak) written by the patch installer.\n"
    "\n"
    "Commands:\n"
    "  list ARCHIVE             one line per entry: source size, stored size, method, name\n"
    "  cat ARCHIVE NAME         write the original bytes of entry NAME to standard output\n"
    "  extract ARCHIVE DIR      restore every entry under DIR (names are relative paths)\n"
    "\n"
    "An entry is restored through a temporary file that replaces the target only once\n"
    "it passed its checks; a damaged entry leaves the target as it was.\n"
    "\n"
    "An entry whose name, sizes or offset fail their check is reported as damaged (by\n"
    "its position and its name as read) and never restored.\n"
    "\n"
    "Exit codes: 0 done, 1 an entry is missing, damaged or could not be restored, 2 usage\n"
    "error or unreadable archive.\n";

// Usage errors share exit code 2 with an unreadable archive.
static int usage_error(const char *what) {
  fprintf(stderr, "cratetool: %s\n%s", what, usage_text);
  return 2;
}

// An entry name restored under DIR stays inside it: relative, without "..".
static bool safe_name(const std::string &native) {
  // An empty name or one starting with "/" fails at once; the loop then rejects any empty or ".."
  // component, so "a/../b", "a//b" and "a/" fail, while "a/b.txt" passes after checking "a" and
  // then "b.txt".
  if (native.empty() || native[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t end = native.find('/', start);
    std::string part = native.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == ".." || part.empty()) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Says that entry i is damaged, naming it by its position and its name as read.
static void report_damaged(const struct crate *c, size_t i) {
  // Positions are shown from 1, so entries[0] is reported as entry 1; the name is printed as read.
  fprintf(stderr, "cratetool: entry %zu (%s) is damaged: %s\n", i + 1, c->entries[i].name,
          crate_strerror(CRATE_ERR_ENTRY));
}

static int cmd_list(struct crate *c) {
  int rc = 0;
  // A damaged entry is reported and skipped without stopping the listing, and the exit code
  // becomes 1.
  for (size_t i = 0; i < c->count; i++) {
    const struct crate_entry *e = &c->entries[i];
    if (e->damaged) {
      report_damaged(c, i);
      rc = 1;
      continue;
    }
    // Any entry without CRATE_FLAG_STORED is shown as bzip2; the ten-wide sizes keep the columns
    // aligned.
    printf("%10u %10u %-6s %s\n", e->source_size, e->stored_size,
           (e->flags & CRATE_FLAG_STORED) ? "stored" : "bzip2", e->name);
  }
  return rc;
}

static int cmd_cat(struct crate *c, const char *name) {
  for (size_t i = 0; i < c->count; i++) {
    // Damaged entries are passed over, so asking for one by name ends in "no entry"; the first
    // intact entry with a matching name is the one written.
    if (c->entries[i].damaged || strcmp(c->entries[i].name, name) != 0) continue;
    int err = 0;
    // The flush counts toward success, so a write error on standard output still gives exit code
    // 1.
    if (crate_extract(c, i, stdout, &err) && fflush(stdout) == 0) return 0;
    fprintf(stderr, "cratetool: cannot extract %s: %s (%d)\n", name, crate_strerror(err), err);
    return 1;
  }
  fprintf(stderr, "cratetool: no entry %s\n", name);
  return 1;
}

static int cmd_extract(struct crate *c, const char *dir) {
  int rc = 0;
  for (size_t i = 0; i < c->count; i++) {
    const char *name = c->entries[i].name;
    if (c->entries[i].damaged) {
      report_damaged(c, i);
      rc = 1;
      continue;
    }
    std::string rel = trelmon::platform::native_path(name);
    // A strlen shorter than name_len means a NUL inside the stored name; a ':' second rejects
    // drive-letter names such as "C:x"; safe_name then checks the native form.
    if (strlen(name) != c->entries[i].name_len || (strlen(name) >= 2 && name[1] == ':') ||
        !safe_name(rel)) {
      fprintf(stderr, "cratetool: refusing entry %s: not a relative path\n", name);
      rc = 1;
      continue;
    }
    std::string to = trelmon::platform::native_path(dir) + "/" + rel;
    // The slash joined in on the line above means find_last_of always finds one, so the target's
    // parent directories are made first, down to DIR itself for a plain name.
    size_t slash = to.find_last_of('/');
    trelmon::platform::make_directories(to.substr(0, slash));
    // A damaged entry leaves the file it would replace as it was.
    int err = 0;
    // A failed restore only sets the exit code; the loop goes on with the next entry.
    if (!crate_restore(c, i, to.c_str(), &err)) {
      fprintf(stderr, "cratetool: cannot restore entry %s: %s (%d); %s was left as it was\n", name,
              crate_strerror(err), err, to.c_str());
      rc = 1;
    }
  }
  return rc;
}

int main(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(usage_text, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) return trelmon::tools::print_version("cratetool");
  if (argc < 3) return usage_error("missing command or archive");
  const char *cmd = argv[1];
  // want is the exact argc each command takes: 3 for list (program, command, archive), 4 for cat
  // and extract, 0 for an unknown command.
  int want = strcmp(cmd, "list") == 0 ? 3 : (strcmp(cmd, "cat") == 0 || strcmp(cmd, "extract") == 0) ? 4 : 0;
  if (want == 0) return usage_error("unknown command");
  if (argc != want) return usage_error("wrong number of arguments");
  int err = 0;
  struct crate *c = crate_open(argv[2], 0, 0, &err);
  if (c == NULL) {
    fprintf(stderr, "cratetool: cannot read %s: %s (%d)\n", argv[2], crate_strerror(err), err);
    return 2;
  }
  // Only the three names pass the check above, so the first letter is enough to pick the command.
  int rc = cmd[0] == 'l' ? cmd_list(c) : cmd[0] == 'c' ? cmd_cat(c, argv[3]) : cmd_extract(c, argv[3]);
  // The exit code is the command's; the close's outcome does not change it.
  crate_close(c, 0, &err);
  return rc;
}
