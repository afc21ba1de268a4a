// Loading the installation's manifest: only a manifest that some save wrote whole is
// taken, since the run saves it back and what is not read would be lost for good.
#include "manifest.h"

#include <dirent.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/paths.h"
#include "rollback.h"

namespace plat = trelmon::platform;

static void reason(char *why, size_t size, const char *fmt, ...) HIVE_PRINTF(3, 4);
static void reason(char *why, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(why, size, fmt, ap);
  va_end(ap);
}

// Values every save of an installation records.
static const char *const kRecorded[] = {"/Product/InstallDir", "/Product/BackupDir",
                                        "/Product/LongName", "/Product/Version"};

// Why a loaded tree cannot be what a save wrote: a save writes the product's values,
// every patch with its Add/Remove key, a revision with its count for every component
// revision a patch uses, and a patch that uses every revision counted. A file cut at
// a line end loses some of these.
static int tree_incomplete(struct hive *m, char *why, size_t size) {
  std::set<std::pair<std::string, std::string>> used;  // (component, revision) of Uses
  for (const char *path : kRecorded) {
    if (hive_get_value(m, NULL, "%s", path) != NULL) continue;
    reason(why, size, "%s is missing, which every installation records", path);
    return 1;
  }
  struct hive_iter pit;
  hive_iter_start(hive_find_branch(m, NULL, "/Patches"), &pit);
  for (struct hive_entry *p = hive_iter_next(&pit); p != NULL; p = hive_iter_next(&pit)) {
    if (p->kind != HIVE_BRANCH || hive_get_value(m, p, "AddRemoveKey") == NULL) {
      reason(why, size, "the patch %s has no AddRemoveKey, which every installation records",
             p->name);
      return 1;
    }
    struct hive_iter uit;
    hive_iter_start(hive_find_branch(m, p, "Uses"), &uit);
    for (struct hive_entry *u = hive_iter_next(&uit); u != NULL; u = hive_iter_next(&uit)) {
      if (u->kind != HIVE_VALUE) continue;
      used.insert({u->name, u->u.value});
      struct hive_entry *c = hive_find_branch(m, NULL, "/Components");
      c = c != NULL ? hive_find_branch_whole(m, c, "%s", u->name) : NULL;
      struct hive_entry *revisions = c != NULL ? hive_find_branch(m, c, "Revisions") : NULL;
      struct hive_entry *r =
          revisions != NULL ? hive_find_branch_whole(m, revisions, "%s", u->u.value) : NULL;
      if (r != NULL && hive_get_value(m, r, "RefCount") != NULL) continue;
      reason(why, size, "the patch %s uses %s revision %s, which /Components does not record",
             p->name, u->name, u->u.value);
      return 1;
    }
  }
  struct hive_iter cit;
  hive_iter_start(hive_find_branch(m, NULL, "/Components"), &cit);
  for (struct hive_entry *c = hive_iter_next(&cit); c != NULL; c = hive_iter_next(&cit)) {
    struct hive_iter rit;
    hive_iter_start(c->kind == HIVE_BRANCH ? hive_find_branch(m, c, "Revisions") : NULL, &rit);
    for (struct hive_entry *r = hive_iter_next(&rit); r != NULL; r = hive_iter_next(&rit)) {
      if (r->kind != HIVE_BRANCH || hive_get_number(m, r, 0, "RefCount") < 1) continue;
      if (used.count({c->name, r->name}) != 0) continue;
      reason(why, size, "%s revision %s is counted as used, but no patch in /Patches uses it",
             c->name, r->name);
      return 1;
    }
  }
  return 0;
}

enum manifest_state manifest_load(struct hive *m, const char *path, char *why, size_t why_size) {
  if (why_size > 0) why[0] = '\0';
  std::string native = plat::native_path(path);
  if (!plat::file_exists(native)) return MANIFEST_ABSENT;
  std::string text;
  if (!plat::read_file(native, text)) return MANIFEST_UNREADABLE;
  // A save ends every line with a line feed and always writes the product's values.
  if (text.empty()) {
    reason(why, why_size, "the file is empty");
    return MANIFEST_DAMAGED;
  }
  if (text.back() != '\n') {
    size_t lines = 1;
    for (char ch : text) lines += ch == '\n';
    reason(why, why_size, "line %zu is cut short (the file does not end with a line end)", lines);
    return MANIFEST_DAMAGED;
  }
  if (memchr(text.data(), '\0', text.size()) != NULL) {
    reason(why, why_size, "the file holds a NUL byte, which no save writes");
    return MANIFEST_DAMAGED;
  }
  int rc = hive_load(m, path);
  if (rc < 0) return MANIFEST_UNREADABLE;
  if (rc > 0) {
    reason(why, why_size, "line %d is nested too deep", rc);
    return MANIFEST_DAMAGED;
  }
  return tree_incomplete(m, why, why_size) ? MANIFEST_DAMAGED : MANIFEST_LOADED;
}

void manifest_remove_stale_temporaries(const char *path) {
  plat::remove_stale_temporaries(plat::native_path(path));
  plat::remove_stale_temporaries(plat::native_path(std::string(path) + ROLLBACK_JOURNAL_SUFFIX));
}

// "NAME-REV.bak": a name, a dash, decimal digits, ".bak".
static int is_backup_archive_name(const char *name) {
  size_t len = strlen(name);
  if (len < 7 || strcmp(name + len - 4, ".bak") != 0) return 0;
  size_t digits = 0;
  while (digits < len - 4 && name[len - 5 - digits] >= '0' && name[len - 5 - digits] <= '9')
    digits++;
  return digits > 0 && len - 4 - digits >= 2 && name[len - 5 - digits] == '-';
}

int manifest_backup_archive_in(const char *backup_dir, char *name, size_t name_size) {
  DIR *d = opendir(plat::native_path(backup_dir).c_str());
  if (d == NULL) return 0;
  int found = 0;
  while (struct dirent *e = readdir(d)) {
    if (!is_backup_archive_name(e->d_name)) continue;
    snprintf(name, name_size, "%s", e->d_name);
    found = 1;
    break;
  }
  closedir(d);
  return found;
}
