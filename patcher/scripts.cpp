// Running a component's scripts: ordering, directory words and working directories.
#include "scripts.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "feproto.h"
#include "platform/processes.h"

#define INSTALLDIR_WORD "$INSTALLDIR"
#define SUPPORTDIR_WORD "$SUPPORTDIR"
// Both words are 11 characters long, so this skips the word plus the one character after it.
#define LEADING_WORD_LEN 12  // the word and the separator after it

// Appends text to out (size bytes), cutting it at the end of the buffer.
static void append(char *out, size_t size, size_t *len, const char *text, size_t n) {
  // Requires *len <= size - 1; once the buffer is full, room is 0 and further appends copy
  // nothing.
  size_t room = size - 1 - *len;
  if (n > room) n = room;
  memcpy(out + *len, text, n);
  *len += n;
  out[*len] = '\0';
}

void script_expand(const char *command, const char *install_dir, const char *support_dir,
                   char *out, size_t size, const char **dir) {
  *dir = NULL;
  // The output never exceeds SCRIPT_COMMAND_MAX characters, however large the caller's buffer is.
  if (size > SCRIPT_COMMAND_MAX + 1) size = SCRIPT_COMMAND_MAX + 1;
  if (size == 0) return;
  out[0] = '\0';
  // With no install directory, no word is replaced and dir stays NULL; detection scripts run this
  // way.
  if (install_dir == NULL) {
    size_t len = 0;
    append(out, size, &len, command, strlen(command));
    return;
  }
  const char *p = command;
  size_t iw = strlen(INSTALLDIR_WORD), sw = strlen(SUPPORTDIR_WORD);
  // A command made of the bare word has no separator to drop.
  if (strncmp(p, INSTALLDIR_WORD, iw) == 0) {
    // "$INSTALLDIR\setup.exe" becomes "setup.exe", run in install_dir. A bare 11-character word
    // only advances p to the terminator.
    p += strlen(p) >= LEADING_WORD_LEN ? LEADING_WORD_LEN : strlen(p);
    *dir = install_dir;
  }
  // This is checked after the install word, so "$INSTALLDIR $SUPPORTDIR\x" leaves "x" with the
  // support directory as its working directory.
  if (strncmp(p, SUPPORTDIR_WORD, sw) == 0) {
    p += strlen(p) >= LEADING_WORD_LEN ? LEADING_WORD_LEN : strlen(p);
    *dir = support_dir;
  }
  size_t len = 0;
  // Words are also replaced inside the command; the loop ends once the output is full.
  while (*p != '\0' && len < size - 1) {
    if (strncmp(p, SUPPORTDIR_WORD, sw) == 0) {
      append(out, size, &len, support_dir, strlen(support_dir));
      p += sw;
    } else if (strncmp(p, INSTALLDIR_WORD, iw) == 0) {
      append(out, size, &len, install_dir, strlen(install_dir));
      p += iw;
    } else {
      append(out, size, &len, p, 1);
      p++;
    }
  }
}

// Shorter names sort first, then names of equal length are compared byte by byte, so "2" runs
// before "10" when names are plain decimal numbers.
static bool script_order(const struct hive_entry *a, const struct hive_entry *b) {
  if (a->name_len != b->name_len) return a->name_len < b->name_len;
  return memcmp(a->name, b->name, a->name_len) < 0;
}

int script_run(struct hive *spec, const char *component, const char *install_dir,
               const char *default_dir, const char *kind) {
  char support[PATH_MAX];
  // The support directory is the process's current directory; it is empty when that cannot be
  // read.
  if (getcwd(support, sizeof support) == NULL) support[0] = '\0';
  struct hive_entry *comp = hive_find_branch(spec, NULL, "/Patch/Components");
  comp = comp != NULL ? hive_find_branch_whole(spec, comp, "%s", component) : NULL;
  struct hive_entry *list = comp != NULL ? hive_find_branch(spec, comp, "%s/Win32/x86", kind) : NULL;
  // A missing component or missing script kind means there is nothing to run, which counts as
  // success.
  if (list == NULL) return 1;
  fe_log("Executing %s scripts.\n", kind);
  std::vector<struct hive_entry *> scripts;
  struct hive_iter it;
  hive_iter_start(list, &it);
  for (struct hive_entry *e = hive_iter_next(&it); e != NULL; e = hive_iter_next(&it)) {
    if (e->kind == HIVE_VALUE) scripts.push_back(e);
  }
  std::sort(scripts.begin(), scripts.end(), script_order);
  int result = 1;
  for (struct hive_entry *e : scripts) {
    char command[SCRIPT_COMMAND_MAX + 1];
    const char *dir = NULL;
    script_expand(e->u.value, install_dir, support, command, sizeof command, &dir);
    // The working directory comes from the leading word, else default_dir, else the current
    // directory.
    if (dir == NULL) dir = default_dir != NULL ? default_dir : support;
    fe_log("Executing script %s in directory %s.\n", command, dir);
    trelmon::platform::ProcessOptions options;
    options.working_directory = dir;
    uint32_t code = 1;
    // A launch failure counts as exit code 1.
    if (trelmon::platform::process_run(command, options, &code) != trelmon::platform::kProcessOk)
      code = 1;
    // A failing script does not stop the later ones; any failure makes the result 0.
    if (code != 0) {
      fe_message("Execution failed (%d).\n", (int)code);
      result = 0;
    }
  }
  return result;
}

int script_run_detection(struct hive *spec) {
  struct hive_iter it;
  hive_iter_start(hive_find_branch(spec, NULL, "/Patch/Components"), &it);
  for (struct hive_entry *c = hive_iter_next(&it); c != NULL; c = hive_iter_next(&it)) {
    if (c->kind != HIVE_BRANCH) continue;
    // Detection stops at the first component whose scripts fail.
    if (!script_run(spec, c->name, NULL, NULL, "Detection")) return 0;
  }
  return 1;
}
