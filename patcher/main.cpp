// patcher: installs one patch described by a spec hive, driven by the installer
// front end through tags on standard input and output.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "detection.h"
#include "directory_hold.h"
#include "feproto.h"
#include "hive/hive.h"
#include "install.h"
#include "manifest.h"
#include "pathjoin.h"
#include "rollback.h"
#include "patchspec.h"
#include "scripts.h"
#include "service.h"
#include "speccheck.h"
#include "platform/tool_version.h"
#include "platform/files.h"
#include "platform/paths.h"

#define DIR_ANSWER 256       // INSTALLDIR and CWD answers: up to 254 characters
#define NAME_ANSWER 512      // PATCHNAME answer: up to 510 characters
#define DEFAULT_ANSWER 1024  // answers for the spec's defaults: up to 1,022 characters
#define KEY_NAME_MAX 127     // Add/Remove Programs key name
#define LOCK_NAME_MAX 255    // installation lock name
#define LOCK_PREFIX "ROVUINSTALL_"
#define DEFAULT_BACKUP_DIR ".backups"
#define DIRECTORY_WAIT_MS 30000  // for a patcher left running by a front end that died

// Formats into a fixed buffer, cutting what does not fit (names and keys have
// fixed limits).
static void textf(char *out, size_t size, const char *fmt, ...) FE_PRINTF(3, 4);
static void textf(char *out, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(out, size, fmt, ap);
  va_end(ap);
}

// Everything one run works with.
struct run {
  struct hive *spec;         // the patch spec (read only)
  struct hive *manifest;     // the installation's manifest
  char patch[NAME_ANSWER];   // patch name
  const char *long_name;     // product long name
  char version[DEFAULT_ANSWER];          // product version (the manifest's when the spec has none)
  char dir[PATH_TEXT_MAX + 1];           // installation directory
  char backup_dir[PATH_TEXT_MAX + 1];    // where backup archives go
  char manifest_path[PATH_TEXT_MAX + 1]; // manifest file
  char log_location[DIR_ANSWER];         // installation log, as the front end has it
  const char *service;       // service name, or NULL
  char lock[PATH_TEXT_MAX + 1];          // lock event name (emptied once the product is gone)
  int backup;                // keep backup archives of what gets replaced
  int was_service;           // the product ran as a service before the installation
  int ok;                    // the installation succeeded so far
};

// Asks the front end for every default the spec lists, and sets what it lacks.
static void apply_defaults(struct hive *spec) {
  struct hive_iter it;
  hive_iter_start(hive_find_branch(spec, NULL, "/Product/Defaults"), &it);
  for (struct hive_entry *e = hive_iter_next(&it); e != NULL; e = hive_iter_next(&it)) {
    if (e->kind != HIVE_VALUE) continue;
    char answer[DEFAULT_ANSWER];
    if (fe_ask_var(e->name, answer, sizeof answer)) continue;
    fe_log("Variable not set. Using default from spec: %s=%s\n", e->name, e->u.value);
    fe_set_var(e->name, e->u.value);
  }
}

// Turns an INSTALLDIR answer into the directory: absolute texts are normalised,
// relative ones joined to the CWD answer (none: no directory). Sends the result back.
static void resolve_dir(char *dir, size_t size) {
  if (dir[0] == '\0') return;
  if (path_is_absolute(dir)) {
    path_normalise(dir);
  } else {
    char cwd[DIR_ANSWER];
    char relative[DIR_ANSWER];
    textf(relative, sizeof relative, "%s", dir);
    if (!fe_ask_var("CWD", cwd, sizeof cwd)) {
      dir[0] = '\0';
      return;
    }
    path_join(dir, size, cwd, relative);
    path_normalise(dir);
  }
  fe_set_var("INSTALLDIR", dir);
}

static void refuse_busy(const struct run *r) {
  fe_message("Unable to install %s to directory: %s\nAnother installation is in progress.  Please "
             "check that no other installation is in progress before trying again.\n",
             r->long_name, r->dir);
}

// The installation lock: one per directory, named after it.
static int take_lock(const struct run *r) {
  char stash[PATH_TEXT_MAX + 1];
  textf(stash, sizeof stash, "%s", r->dir);
  path_normalise(stash);
  for (char *p = stash; *p != '\0'; p++) {
    if (*p == '\\' || *p == '/' || *p == ':') *p = '_';
  }
  fe_log("Opening Stash %s\n", stash);
  char name[LOCK_NAME_MAX + 1];
  textf(name, sizeof name, "%s%s", LOCK_PREFIX, stash);
  fe_set_lock_file(name);
  char held[LOCK_NAME_MAX + 2];
  if (!fe_get_lock_file(held, sizeof held)) {
    refuse_busy(r);
    return 0;
  }
  fe_log("Opened Stash %s\n", stash);
  // The front end's lock goes with the front end; a patcher it left behind may still
  // be at work in the directory.
  int hold = hold_directory(r->dir, DIRECTORY_WAIT_MS);
  if (hold == 0) refuse_busy(r);
  if (hold < 0) {
    fe_message("Unable to install %s to directory: %s\nThe directory cannot be locked (see the "
               "log).\n",
               r->long_name, r->dir);
  }
  return hold == 1;
}

// Records the patch and the product in the manifest and saves it: the commit point of
// the installation. The Add/Remove entry, the product's uninstall keys and the
// catalogue follow once the manifest holds the patch, so that a failed save leaves
// nothing that names a patch which is not installed. 1 when the manifest was saved.
static int record_installation(struct run *r, int hide_update, int local_only) {
  struct hive *spec = r->spec;
  char mendrel[PATH_TEXT_MAX + 1];
  const char *mendrel_rel = hive_get_value(spec, NULL, "/Product/Mendrel");
  if (mendrel_rel == NULL) {
    mendrel_rel = "bin\\mendrel.exe";
    path_join(mendrel, sizeof mendrel, r->dir, mendrel_rel);
    fe_log("Warning: Missing /Product/Mendrel entry from spec file. Assuming: %s\n", mendrel);
  } else {
    path_join(mendrel, sizeof mendrel, r->dir, mendrel_rel);
  }
  char key[KEY_NAME_MAX + 1];
  textf(key, sizeof key, "%s %s: %s", r->long_name, r->version, r->patch);

  struct hive *m = r->manifest;
  struct hive_entry *p =
      hive_make_branch_whole(m, hive_make_branch(m, NULL, "/Patches"), "%s", r->patch);
  if (p != NULL) hive_set_value(m, p, key, "AddRemoveKey");
  fe_log("Saving manifest %s\n", r->manifest_path);
  hive_set_value(m, NULL, r->dir, "/Product/InstallDir");
  hive_set_value(m, NULL, r->backup_dir, "/Product/BackupDir");
  hive_set_value(m, NULL, r->long_name, "/Product/LongName");
  const char *install_log = hive_get_value(spec, NULL, "/Product/InstallLog");
  if (install_log != NULL) {
    char full[PATH_TEXT_MAX + 1];
    path_join(full, sizeof full, r->dir, install_log);
    hive_set_value(m, NULL, full, "/Product/InstallLog");
  }
  if (r->service != NULL) hive_set_value(m, NULL, r->service, "/Product/ServiceName");
  const char *lock = hive_get_value(spec, NULL, "/Product/Detection/Windows/LockName");
  if (lock != NULL) hive_set_value(m, NULL, lock, "/Product/LockName");
  hive_set_value(m, NULL, r->version, "/Product/Version");
  path_make_parents(r->manifest_path);
  if (hive_save(m, r->manifest_path) != 0) {
    fe_message("Insufficient permissions to update the manifest %s. Please change to a user with "
               "sufficient permissions and try again.",
               r->manifest_path);
    return 0;
  }
  rollback_commit(r->manifest_path);
  det_write_addremove(r->dir, mendrel, r->manifest_path, r->patch, key,
                      hide_update ? r->long_name : NULL);
  det_patch_uninstall_keys(spec, r->dir);
  if (!local_only) patchspec_update_catalog(r->long_name, r->manifest_path);
  return 1;
}

// Loads the installation's manifest. A missing one means no patch is installed yet,
// unless backup archives of earlier installations lie in the backup directory: then
// the record of what they back up is lost, and installing over it could replace the
// only copies of the original files. One that exists but is not whole stops the run
// before anything is touched: saving what was read would drop every entry it lacks.
// 1 to go on.
static int load_manifest(struct run *r) {
  char why[MANIFEST_WHY_MAX];
  enum manifest_state state = manifest_load(r->manifest, r->manifest_path, why, sizeof why);
  if (state == MANIFEST_LOADED) {
    // What a run that did not finish left is dealt with before anything is decided.
    if (!rollback_recover(r->manifest_path, r->manifest)) return 0;
    patchspec_version_change(r->spec, r->manifest, r->long_name, r->version, sizeof r->version);
    return 1;
  }
  if (state == MANIFEST_ABSENT) {
    // A first installation that died leaves its journal, and its backups with it.
    if (!rollback_recover(r->manifest_path, r->manifest)) return 0;
    char archive[PATH_TEXT_MAX + 1];
    if (!manifest_backup_archive_in(r->backup_dir, archive, sizeof archive)) {
      fe_log("Failed to load manifest `%s'; assuming no patches installed.\n", r->manifest_path);
      return 1;
    }
    fe_log("The manifest %s is missing, but %s holds the backup archive %s\n", r->manifest_path,
           r->backup_dir, archive);
    fe_message("The manifest %s is missing, but the backup directory %s holds backup archives of "
               "earlier installations (%s). Nothing was installed or changed. Put the manifest "
               "back (or move the backup directory away if those installations are gone) and run "
               "the installation again.\n",
               r->manifest_path, r->backup_dir, archive);
    return 0;
  }
  if (state == MANIFEST_DAMAGED) {
    fe_log("The manifest %s is damaged: %s\n", r->manifest_path, why);
    fe_message("The manifest %s is damaged: %s. Nothing was installed or changed. Correct the "
               "manifest (hivetool dump shows it) and run the installation again.\n",
               r->manifest_path, why);
  } else {
    fe_log("Cannot read the manifest %s\n", r->manifest_path);
    fe_message("The manifest %s cannot be read. Nothing was installed or changed. Make it readable "
               "and run the installation again.\n",
               r->manifest_path);
  }
  return 0;
}

// Backup archives keep the files earlier installations replaced, often the only copy
// of the originals: one that exists is never written over. 1 when none of those this
// run would write exists.
static int backups_are_new(struct run *r) {
  for (const std::string &archive :
       install_planned_archives(r->spec, r->manifest, r->backup_dir, r->backup)) {
    if (!trelmon::platform::file_exists(trelmon::platform::native_path(archive))) continue;
    fe_log("The backup archive %s exists already\n", archive.c_str());
    fe_message("The backup archive %s exists already and is not written over: it keeps files an "
               "earlier installation replaced. Nothing was installed or changed. Move it away if "
               "it is no longer needed and run the installation again.\n",
               archive.c_str());
    return 0;
  }
  return 1;
}

// A failed installation gets every file it may have changed back as it was.
static void restore_originals(struct run *r) {
  if (rollback_undo(r->manifest_path)) {
    fe_message("The files the installation changed were restored.\n");
  } else {
    fe_message("Some files the installation changed could not be restored (see the log); the next "
               "installation into %s restores them first.\n",
               r->dir);
  }
}

// Steps from the pre-installation check to the restart; 1 on success, 0 on
// failure, 2 when the run must end at once with exit code 2.
static int install(struct run *r, int hide_update, int local_only) {
  struct hive *spec = r->spec;
  fe_journal(r->manifest_path);
  fe_sync();
  const char *install_log = hive_get_value(spec, NULL, "/Product/InstallLog");
  if (install_log != NULL) {
    char full[PATH_TEXT_MAX + 1];
    path_join(full, sizeof full, r->dir, install_log);
    fe_set_log_file(full);
  }
  fe_get_log_file(r->log_location, sizeof r->log_location);
  fe_message("Logging installation to: %s\n\n", r->log_location);

  // Saves of the manifest or the journal that died left their temporaries.
  manifest_remove_stale_temporaries(r->manifest_path);
  const char *backup_rel = hive_get_value(spec, NULL, "/Product/BackupDir");
  path_join(r->backup_dir, sizeof r->backup_dir, r->dir,
            backup_rel != NULL ? backup_rel : DEFAULT_BACKUP_DIR);
  if (!load_manifest(r)) return 0;
  if (!patchspec_preinstall_check(spec, r->manifest, r->patch)) return 0;
  if (!backups_are_new(r)) return 0;

  r->service = hive_get_value(spec, NULL, "/Product/Detection/Windows/ServiceName");
  const char *lock = hive_get_value(spec, NULL, "/Product/Detection/Windows/LockName");
  textf(r->lock, sizeof r->lock, "%s", lock != NULL ? lock : "");
  fe_set_var("PRODUCTNAME", r->long_name);
  if (r->service != NULL) fe_set_var("SERVICENAME", r->service);
  fe_set_var("RESTARTSERVICE", "n");
  if (lock != NULL) fe_set_var("LOCKNAMEFORMAT", lock);

  if (r->service != NULL && r->service[0] != '\0' && r->lock[0] != '\0') {
    int stopped = 1;
    if (svc_stop_product(r->lock, r->long_name, r->service, &r->was_service, &stopped) == 2)
      return 2;
    if (!stopped) {
      fe_message("Installation failed because the process/service %s could not be "
                 "stopped/detected.\n",
                 r->service);
      return 0;
    }
  } else {
    fe_log("Warning: Spec file missing either ServiceName or LockName. Assuming the product is "
           "STOPPED already.\n");
  }

  if (backup_rel == NULL)
    fe_log("Missing from spec file: /Product/BackupDir  Assuming default: %s\n", DEFAULT_BACKUP_DIR);
  fe_message("Installing components...\n");
  // The originals of everything the installation may change are kept until the
  // manifest records it; any failure before that gets them back.
  if (!rollback_begin(r->manifest_path, r->patch,
                      install_touched_paths(spec, r->manifest, r->dir, r->backup_dir, r->backup))) {
    fe_message("Fatal error - Installation aborted\n\n");
    fe_message("The files the patch replaces could not be saved first; nothing was changed.\n");
    return 0;
  }
  int count = install_components(spec, r->manifest, r->patch, r->dir, r->backup_dir, r->backup);
  if (!fe_sync()) count = -1;
  if (count < 0) {
    fe_message("Fatal error - Installation aborted\n\n");
    restore_originals(r);
    return 0;
  }
  fe_message("Done. %d components were installed or upgraded.\n\n", count);
  r->ok = 1;
  patchspec_register_dependencies(spec, r->manifest, r->patch);
  if (count > 0 && !record_installation(r, hide_update, local_only)) {
    r->ok = 0;
    restore_originals(r);
  }
  if (count == 0) rollback_commit(r->manifest_path);  // nothing was changed
  if (!r->ok) return 0;

  if (r->was_service) {
    fe_message("Restarting %s service.\n", r->long_name);
    int started = svc_service_start(r->dir, r->service, r->lock);
    fe_message("%s %s.\n", r->long_name, started ? "is running" : "failed to start");
  } else if (r->patch[0] != '\0') {
    fe_message("%s has not been restarted because it was not running as a service prior to patch "
               "installation.\n",
               r->long_name);
  }
  return 1;
}

static int run_patcher(struct run *r, const char *spec_path) {
  struct hive *spec = r->spec;
  int rc = hive_load(spec, spec_path);
  if (rc != 0) {
    fe_log("Error loading hive %s", spec_path);
    if (rc > 0) fe_log(" (line %d)\n", rc);
    else fe_log("\n");
    return 2;
  }
  apply_defaults(spec);
  int list = 0;
  fe_ask_bool("LISTCOMPONENTS", &list);
  if (list) {
    fe_begin_list();
    patchspec_list_components(spec);
    return 0;
  }
  int silent = 0, local_only = 0;
  fe_ask_bool("SILENT", &silent);
  fe_ask_bool("LOCALONLY", &local_only);
  if (!fe_ask_var("PATCHNAME", r->patch, sizeof r->patch)) {
    const char *name = hive_get_value(spec, NULL, "/Patch/Name");
    textf(r->patch, sizeof r->patch, "%s", name != NULL ? name : "");
  }
  const char *long_name = hive_get_value(spec, NULL, "/Product/LongName");
  r->long_name = long_name != NULL ? long_name : "<productname>";
  const char *version = hive_get_value(spec, NULL, "/Product/Version");
  textf(r->version, sizeof r->version, "%s", version != NULL ? version : "");
  const char *image = hive_get_value(spec, NULL, "/Product/InstallerBitmap");
  fe_begin(r->long_name, r->version, r->patch, hive_get_value(spec, NULL, "Product/Copyright"),
           silent, image != NULL ? image : "");

  // A spec the installer would read wrongly, or that would write outside the
  // installation directory, is refused before anything is asked or touched.
  char why[SPEC_WHY_MAX];
  if (!spec_check(spec, spec_path, why, sizeof why)) {
    fe_log("Error in spec file %s: %s\n", spec_path, why);
    fe_message("The patch spec %s cannot be installed: %s.\n", spec_path, why);
    return 2;
  }

  char detected[PATH_TEXT_MAX + 1];
  det_registry_dir(spec, detected, sizeof detected);
  script_run_detection(spec);

  // The installation directory: an answer, a suggestion, or what detection found.
  // A suggestion (a leading "?", as detect sends it) is handed back without the "?"
  // and offered as the prompt's default, but it is never taken as given.
  int suggested = 0;
  char answer[DIR_ANSWER];
  if (fe_ask_var("INSTALLDIR", answer, sizeof answer) && answer[0] == '?') {
    fe_set_var("INSTALLDIR", answer + 1);
    suggested = 1;
    if (!fe_ask_var("INSTALLDIR", answer, sizeof answer)) answer[0] = '\0';
  }
  // A second suggestion is a suggestion still; its text is the prompt's default.
  textf(r->dir, sizeof r->dir, "%s", answer[0] == '?' ? answer + 1 : answer);
  resolve_dir(r->dir, sizeof r->dir);
  int given = r->dir[0] != '\0' && !suggested;
  if (r->dir[0] == '\0' && detected[0] != '\0') {
    textf(r->dir, sizeof r->dir, "%s", detected);
    fe_log("Detected install dir: %s\n", r->dir);
    fe_set_var("INSTALLDIR", r->dir);
    given = silent;
  }

  int backup = 1;
  int backup_answered = fe_ask_bool("BACKUP", &backup);
  int prompted = 0;
  if (!given) {
    if (silent) {
      fe_log("Silent mode installation failed because one or more required parameters were not "
             "set or detected: INSTALLDIR\n");
      return 1;
    }
    fe_input_dir("INSTALLDIR", "Installation path", r->dir);
    prompted = 1;
  }
  if (!backup_answered) {
    if (silent) {
      fe_log("Assuming silent-mode default: BACKUP=yes\n");
      backup = 1;
      backup_answered = 1;
    } else if (r->patch[0] != '\0') {
      fe_input_choice("BACKUP",
                      "Save a backup of existing files so that this patch may be uninstalled in "
                      "future?");
    }
  }
  if (prompted) {
    // The typed directory is used as typed: InstallDir, the manifest path and the
    // uninstall command keep its form.
    if (!fe_ask_var("INSTALLDIR", answer, sizeof answer)) answer[0] = '\0';
    textf(r->dir, sizeof r->dir, "%s", answer);
    // Without a directory, or with a relative one, the installation would write
    // wherever the patcher happens to run.
    if (r->dir[0] == '\0') {
      fe_log("Installation failed because one or more required parameters were not set or "
             "detected: INSTALLDIR\n");
      return 1;
    }
    if (!path_is_absolute(r->dir)) {
      fe_message("The installation directory %s is not a full path.\n", r->dir);
      fe_log("Installation failed because the installation directory is not a full path: %s\n",
             r->dir);
      return 1;
    }
  }
  if (!backup_answered && !fe_ask_bool("BACKUP", &backup)) backup = 1;

  int force = 0;
  fe_ask_bool("FORCE", &force);
  if (force) {
    fe_log("Force flag used; installation directory will not be verified.\n");
  } else if (!det_check_version(spec, r->dir)) {
    fe_message("Failed to detect %s %s in directory: %s\nPlease check the installation exists in "
               "this directory, and that you have sufficient execute permissions to run %s before "
               "trying again.\n",
               r->long_name, r->version, r->dir, r->long_name);
    return 2;
  }
  int hide_update = 0;
  fe_ask_bool("HIDEUPDATE", &hide_update);

  if (!take_lock(r)) return 2;
  const char *manifest_rel = hive_get_value(spec, NULL, "/Product/Manifest");
  path_join(r->manifest_path, sizeof r->manifest_path, r->dir,
            manifest_rel != NULL ? manifest_rel : ".manifest.hive");

  r->backup = backup;
  rc = install(r, hide_update, local_only);
  if (rc == 2) return 2;
  fe_message("Installation %s.\n", rc == 1 ? "succeeded" : "failed");
  return rc == 1 ? 0 : 1;
}

static const char usage_text[] =
    "Usage: patcher PATCH_SPEC_HIVE\n"
    "Installs the patch the spec describes. It is started by an installer front end\n"
    "(frontend), which answers its tags on standard input and output; its log goes to\n"
    "standard error. Exit codes: 0 installed, 1 installation failed or usage error,\n"
    "2 spec unreadable, product not found, or another installation in progress.\n";

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) return fputs(usage_text, stdout), 0;
  if (argc == 2 && strcmp(argv[1], "--version") == 0)
    return trelmon::tools::print_version("patcher");
  fe_init();
  if (argc < 2) {
    fe_log("Incorrect Usage. Syntax: %s <patchhive>\n", argv[0]);
    return 1;
  }
  static struct run r;
  r.spec = hive_new();
  r.manifest = hive_new();
  int code = (r.spec == NULL || r.manifest == NULL) ? 2 : run_patcher(&r, argv[1]);
  hive_free(r.spec);
  hive_free(r.manifest);
  return code;
}
