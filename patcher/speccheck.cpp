// Checks of a patch spec: layout, component names and destinations inside the
// installation directory.
#include "speccheck.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/paths.h"

namespace {

using Path = std::vector<std::string>;  // entry names from the root

// What a component branch may hold; anything else is a misspelling the installer
// would silently skip.
const char *const kComponentEntries[] = {"Revision",  "Requires",      "Files",
                                         "PreInstall", "SetupFinish",  "PreUninstall",
                                         "PostUninstall", "Uninstall", "Detection"};
// Component entries that hold a list per platform and processor.
const char *const kListEntries[] = {"Files",        "PreInstall",    "SetupFinish", "PreUninstall",
                                    "PostUninstall", "Uninstall",    "Detection"};

bool one_of(const char *name, const char *const *names, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (strcmp(name, names[i]) == 0) return true;
  }
  return false;
}

// Only space and tab count as blanks, not other whitespace.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The number of the line of the spec file that holds the entry at path, read as the
// hive reader reads it (dots for depth, blanks after them skipped, a name up to "=");
// 0 when no line does.
int line_of(const char *spec_path, const Path &path) {
  // An unreadable spec gives 0, and refuse then names the entry without a line number.
  FILE *f = fopen(trelmon::platform::native_path(spec_path).c_str(), "r");
  if (f == NULL) return 0;
  std::vector<std::string> stack;
  char line[HIVE_LINE_MAX + 2];
  int number = 0;
  int found = 0;
  // Stops at the first line whose path matches. The line number still counts blank lines.
  while (found == 0 && fgets(line, sizeof line, f) != NULL) {
    number++;
    const char *p = line;
    size_t depth = 0;
    // Each dot adds one level, and blanks after a dot are skipped, so ". . Core" has depth 2.
    while (*p == '.') {
      depth++;
      p++;
      while (is_blank(*p)) p++;
    }
    while (is_blank(*p)) p++;
    std::string text(p);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) continue;
    size_t eq = text.find('=');
    std::string name = text.substr(0, eq);
    while (eq != std::string::npos && !name.empty() && is_blank(name.back())) name.pop_back();
    // A line that is more than one level deeper than the current path cannot be placed, so it is
    // ignored.
    if (depth > stack.size()) continue;
    // The stack holds the path down to this line. Cutting it to depth drops the earlier siblings
    // and their children: the lines "Patch", ".Components" and "..Core" give {Patch, Components,
    // Core}.
    stack.resize(depth);
    stack.push_back(name);
    if (stack == path) found = number;
    // A value has no children, so it is popped again. A branch stays on the stack as the parent of
    // the deeper lines after it.
    if (eq != std::string::npos) stack.pop_back();
  }
  fclose(f);
  return found;
}

// Fills why with the spec's line of path and the complaint; always 0.
int refuse(char *why, size_t size, const char *spec_path, const Path &path, const char *fmt, ...)
    HIVE_PRINTF(5, 6);
int refuse(char *why, size_t size, const char *spec_path, const Path &path, const char *fmt, ...) {
  std::string where;
  for (const std::string &name : path) where += "/" + name;
  // The spec file is read again only when the path is non-empty. An empty path produces a bare
  // message with no prefix.
  int line = path.empty() ? 0 : line_of(spec_path, path);
  int n = line > 0       ? snprintf(why, size, "line %d (%s): ", line, where.c_str())
          : path.empty() ? 0
                         : snprintf(why, size, "%s: ", where.c_str());
  // If the prefix already fills why, the complaint itself is dropped. It always returns 0, so
  // callers can return refuse(...) directly.
  if (n < 0 || (size_t)n >= size) return 0;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(why + n, size - (size_t)n, fmt, ap);
  va_end(ap);
  return 0;
}

// A component name becomes part of a file name ("NAME-REV.bak") in the backup directory.
bool usable_component_name(const char *name) {
  // Names like these would change where "NAME-REV.bak" lands, or make it fail.
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strpbrk(name, "/\\:") == NULL;
}

int check_component(struct hive *spec, struct hive_entry *c, const char *spec_path, char *why,
                    size_t size) {
  Path at = {"Patch", "Components", c->name};
  if (!usable_component_name(c->name))
    return refuse(why, size, spec_path, at,
                  "the component name %s is not a plain name (it holds a separator, a colon or "
                  "is empty, \".\" or \"..\")",
                  c->name);
  struct hive_iter it;
  hive_iter_start(c, &it);
  for (struct hive_entry *e = hive_iter_next(&it); e != NULL; e = hive_iter_next(&it)) {
    Path entry = at;
    entry.push_back(e->name);
    // The first entry that is not a known component entry refuses the whole spec.
    if (!one_of(e->name, kComponentEntries, sizeof kComponentEntries / sizeof *kComponentEntries))
      return refuse(why, size, spec_path, entry,
                    "%s is not an entry a component may hold (misspelt?)", e->name);
    if (strcmp(e->name, "Revision") == 0) {
      int number = 0;
      // The revision must be a value that parses as a number. A branch named Revision is refused
      // too.
      if (e->kind != HIVE_VALUE || !hive_parse_number(e->u.value, &number))
        return refuse(why, size, spec_path, entry, "the revision is not a number");
      continue;
    }
    if (!one_of(e->name, kListEntries, sizeof kListEntries / sizeof *kListEntries)) continue;
    // A list is looked for only under a branch, at its Win32/x86 sub-branch. It must hold at least
    // one entry.
    struct hive_entry *list = e->kind == HIVE_BRANCH ? hive_find_branch(spec, e, "Win32/x86") : NULL;
    if (hive_child_count(list) == 0)
      return refuse(why, size, spec_path, entry,
                    "%s has no entries under Win32/x86, where the installer reads them", e->name);
  }
  struct hive_entry *files = hive_find_branch(spec, c, "Files/Win32/x86");
  hive_iter_start(files, &it);
  for (struct hive_entry *f = hive_iter_next(&it); f != NULL; f = hive_iter_next(&it)) {
    // The destination is the file's value when it is non-empty, else the file's own name.
    const char *dst = (f->kind == HIVE_VALUE && f->u.value[0] != '\0') ? f->u.value : f->name;
    if (spec_path_stays_inside(dst)) continue;
    Path entry = at;
    for (const char *name : {"Files", "Win32", "x86"}) entry.push_back(name);
    entry.push_back(f->name);
    return refuse(why, size, spec_path, entry,
                  "the destination %s leaves the installation directory", dst);
  }
  return 1;
}

}  // namespace

int spec_path_stays_inside(const char *path) {
  // Refuses an empty path, a leading separator, and a drive letter (a second character of ':'),
  // whatever the first letter is.
  if (path[0] == '\0' || path[0] == '/' || path[0] == '\\' || (path[0] != '\0' && path[1] == ':'))
    return 0;
  const char *part = path;
  for (;;) {
    // Parts are split at either separator, so "bin\..\x" is caught as well as "bin/../x".
    size_t len = strcspn(part, "/\\");
    // Only a part that is exactly ".." leaves the directory: "a..b" and "./x" both pass.
    if (len == 2 && part[0] == '.' && part[1] == '.') return 0;
    if (part[len] == '\0') return 1;
    part += len + 1;
  }
}

int spec_check(struct hive *spec, const char *spec_path, char *why, size_t why_size) {
  // Cleared first, so a spec that passes leaves why empty.
  if (why_size > 0) why[0] = '\0';
  struct hive_entry *patch = hive_find_branch(spec, NULL, "/Patch");
  struct hive_iter it;
  hive_iter_start(patch, &it);
  for (struct hive_entry *e = hive_iter_next(&it); e != NULL; e = hive_iter_next(&it)) {
    // Only Name and Components may sit under /Patch. The first other entry refuses the spec.
    if (strcmp(e->name, "Name") != 0 && strcmp(e->name, "Components") != 0)
      return refuse(why, why_size, spec_path, {"Patch", e->name},
                    "%s is not an entry a patch may hold (misspelt?)", e->name);
  }
  struct hive_entry *components = hive_find_branch(spec, NULL, "/Patch/Components");
  size_t named = 0;
  hive_iter_start(components, &it);
  for (struct hive_entry *c = hive_iter_next(&it); c != NULL; c = hive_iter_next(&it)) {
    // Values directly under Components are neither checked nor counted as components.
    if (c->kind != HIVE_BRANCH) continue;
    named++;
    if (!check_component(spec, c, spec_path, why, why_size)) return 0;
  }
  if (named == 0)
    return refuse(why, why_size, spec_path, {},
                  "the patch names no component (/Patch/Components holds none)");
  // BackupDir and Manifest are optional. Only when one is given must it stay inside the
  // installation directory.
  for (const char *key : {"BackupDir", "Manifest"}) {
    const char *rel = hive_get_value(spec, NULL, "/Product/%s", key);
    if (rel != NULL && !spec_path_stays_inside(rel))
      return refuse(why, why_size, spec_path, {"Product", key},
                    "%s leaves the installation directory", rel);
  }
  return 1;
}
