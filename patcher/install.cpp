// Component installation: revisions, scripts, file extraction and backup archives.
#include "install.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "archive/cratekit.h"
#include "feproto.h"
#include "hive/hive_table.h"
#include "pathjoin.h"
#include "patchspec.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "scripts.h"

#define BACKUP_LEVEL 1  // bzip2 block size of backup archives

// Each lookup level yields NULL when its branch is missing, and the NULL passes through to the
// result.
static struct hive_entry *spec_file_list(struct hive *spec, const char *component) {
  struct hive_entry *c = hive_find_branch(spec, NULL, "/Patch/Components");
  c = c != NULL ? hive_find_branch_whole(spec, c, "%s", component) : NULL;
  return c != NULL ? hive_find_branch(spec, c, "Files/Win32/x86") : NULL;
}

// Destination of a file list entry: its value, or its name when the value is empty
// or the entry is not a value.
static const char *destination(const struct hive_entry *e) {
  return (e->kind == HIVE_VALUE && e->u.value[0] != '\0') ? e->u.value : e->name;
}

// The extraction requests are not checked here; files_arrived does that after fe_sync. The result
// reflects only the manifest writes, so a missing record branch gives 0 while the files are still
// requested.
int install_files(struct hive *spec, struct hive *manifest, const char *component, int revision,
                  const char *dir) {
  fe_log("Installing files for component %s\n", component);
  struct hive_entry *files = spec_file_list(spec, component);
  if (files == NULL) {
    fe_log("Warning: Missing file list for %s on %s/%s. Assuming no files.\n", component, "Win32",
           "x86");
    return 1;
  }
  // The revision's record sits under /Components/<component>/Revisions/<revision>/Files and maps
  // each destination to its file list name. install_backup later reads it back as the mandatory
  // set.
  struct hive_entry *c =
      hive_make_branch_whole(manifest, hive_make_branch(manifest, NULL, "/Components"), "%s",
                             component);
  struct hive_entry *record =
      c != NULL ? hive_make_branch(manifest, c, "Revisions/%d/Files", revision) : NULL;
  int ok = record != NULL;
  struct hive_iter it;
  hive_iter_start(files, &it);
  for (struct hive_entry *e = hive_iter_next(&it); e != NULL; e = hive_iter_next(&it)) {
    const char *dst = destination(e);
    char full[PATH_TEXT_MAX + 1];
    path_join(full, sizeof full, dir, dst);
    fe_log("Installing file: %s --> %s\n", e->name, full);
    fe_extract_file(e->name, full);
    if (record != NULL) ok &= hive_set_value_whole(manifest, record, dst, "%s", e->name);
  }
  return ok;
}

// After the front end was asked to extract the files of component into dir: 1 when it
// reports every request carried out and each file is there. A component without files
// asked for nothing, so there is nothing to wait for or check.
static int files_arrived(struct hive *spec, const char *component, const char *dir) {
  if (hive_child_count(spec_file_list(spec, component)) == 0) return 1;
  // The per-file check still runs after a failed sync, so every missing file is reported, not just
  // the first.
  int ok = fe_sync();
  if (!ok) {
    fe_message("The files of %s could not all be extracted.\n", component);
    fe_log("The front end could not carry out every extraction for component %s\n", component);
  }
  struct hive_iter it;
  hive_iter_start(spec_file_list(spec, component), &it);
  for (struct hive_entry *e = hive_iter_next(&it); e != NULL; e = hive_iter_next(&it)) {
    char full[PATH_TEXT_MAX + 1];
    path_join(full, sizeof full, dir, destination(e));
    // Each destination is joined to dir the same way install_files joined it, so the check looks
    // where the file was asked to go.
    if (trelmon::platform::file_exists(trelmon::platform::native_path(full))) continue;
    fe_message("File %s was not installed.\n", full);
    fe_log("File %s was not installed\n", full);
    ok = 0;
  }
  return ok;
}

// Calls each(component, revision written, extracted into the backup directory's
// temporary directory) for every component whose backup the installation writes, and
// upgraded(component) for every component it upgrades; decided as install_components
// decides.
template <typename Backup, typename Upgrade>
static void plan(struct hive *spec, struct hive *manifest, int backup, Backup each,
                 Upgrade upgraded) {
  struct hive_iter it;
  hive_iter_start(hive_find_branch(spec, NULL, "/Patch/Components"), &it);
  for (struct hive_entry *c = hive_iter_next(&it); c != NULL; c = hive_iter_next(&it)) {
    if (c->kind != HIVE_BRANCH) continue;
    // A component whose spec has no Revision reads as 0. Equal revisions call neither callback,
    // since install_components neither upgrades nor backs them up.
    int want = hive_get_number(spec, c, 0, "Revision");
    int old = patchspec_installed_revision(manifest, c->name);
    if (old < want) {
      // An upgrade backs up the revision installed now, from the installed files. A downgrade
      // backs up the target revision, which install_components first extracts into the temporary
      // directory.
      upgraded(c->name);
      if (backup) each(c->name, old, false);
    } else if (want < old && backup) {
      each(c->name, want, true);
    }
  }
}

static std::string archive_path(const char *backup_dir, const char *component, int revision) {
  char name[PATH_TEXT_MAX + 1];
  char archive[PATH_TEXT_MAX + 1];
  // Example: component "core" at revision 3 gives "core-3.bak" under backup_dir.
  snprintf(name, sizeof name, "%s-%d.bak", component, revision);
  path_join(archive, sizeof archive, backup_dir, name);
  return archive;
}

std::vector<std::string> install_planned_archives(struct hive *spec, struct hive *manifest,
                                                  const char *backup_dir, int backup) {
  std::vector<std::string> archives;
  plan(
      spec, manifest, backup,
      [&](const char *component, int revision, bool downgrade) {
        // Downgrade archives are left out because install_components keeps an existing one for a
        // downgrade rather than refusing. Only upgrade archives must be absent beforehand.
        if (!downgrade) archives.push_back(archive_path(backup_dir, component, revision));
      },
      [](const char *) {});
  return archives;
}

std::vector<std::string> install_touched_paths(struct hive *spec, struct hive *manifest,
                                               const char *install_dir, const char *backup_dir,
                                               int backup) {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  auto add = [&paths, &seen](const char *base, const char *relative) {
    char full[PATH_TEXT_MAX + 1];
    path_join(full, sizeof full, base, relative);
    // The seen set keeps each full path once, however many components name it.
    if (seen.insert(full).second) paths.push_back(full);
  };
  plan(
      spec, manifest, backup,
      [&](const char *component, int revision, bool downgrade) {
        std::string archive = archive_path(backup_dir, component, revision);
        if (seen.insert(archive).second) paths.push_back(archive);
        // A downgrade extracts into the temporary directory, not into install_dir, so only that
        // directory is listed for it, once.
        if (downgrade) add(backup_dir, INSTALL_TMP_DIR);
      },
      [&](const char *component) {
        struct hive_iter files;
        hive_iter_start(spec_file_list(spec, component), &files);
        // Only upgraded components change files in install_dir, so only their destinations are
        // listed.
        for (struct hive_entry *e = hive_iter_next(&files); e != NULL; e = hive_iter_next(&files))
          add(install_dir, destination(e));
      });
  return paths;
}

namespace {

// One archive being written: where it goes and which set entries are mandatory.
struct BackupRun {
  const char *archive_path;
  std::vector<std::string> names;  // entry names, in set order
  std::vector<std::string> paths;  // full source paths
  // Parallel vectors: index i in each describes the same set entry, and backup_done is called with
  // that index.
  std::vector<int> mandatory;      // 1 for files the manifest records
  std::vector<int> fit;            // 0 when the joined source path had to be cut
  int failed = 0;                  // a mandatory file could not be added
};

// Reports the outcome of entry i; stored >= 0 means it was added. A missing optional file is
// logged and the run goes on with 1. A failed mandatory file is reported, marks the run failed and
// returns 0.
int backup_done(void *ctx, size_t i, int64_t stored, int err) {
  BackupRun *run = static_cast<BackupRun *>(ctx);
  const char *outcome = stored >= 0 ? "OK" : run->mandatory[i] ? "FAILED (mandatory file!)"
                                                               : "MISSING (ignored)";
  fe_log("\tArchiving `%s' to %s - %s\n", run->paths[i].c_str(), run->archive_path, outcome);
  if (stored >= 0 || !run->mandatory[i]) return 1;
  if (err == CRATE_ERR_PERM) {
    fe_message("Cratekit: Insufficient permissions to add %s to backup archive. error = %d\n",
               run->paths[i].c_str(), err);
    fe_log("Cratekit: Insufficient permissions to add %s to backup archive. error = %d\n",
           run->paths[i].c_str(), err);
  } else {
    fe_message("Cratekit: Failed to add %s to backup archive. error = %d\n", run->paths[i].c_str(),
               err);
    fe_log("Cratekit: Failed to add %s to backup archive. error = %d\n", run->paths[i].c_str(), err);
  }
  run->failed = 1;
  return 0;
}

}  // namespace

int install_backup(struct hive *spec, struct hive *manifest, const char *component, int revision,
                   const char *source_dir, const char *backup_dir) {
  // The file set: destination path -> mandatory flag, in pooled-table order.
  struct htab set;
  // Keys are copied so that the set does not depend on the hive strings' lifetime. Copying also
  // caps a path at 255 bytes.
  htab_init(&set, 1);
  int too_long = 0;  // a recorded (mandatory) path longer than a set key
  std::string too_long_path;
  struct hive_entry *c = hive_find_branch(manifest, NULL, "/Components");
  c = c != NULL ? hive_find_branch_whole(manifest, c, "%s", component) : NULL;
  struct hive_iter it;
  hive_iter_start(c != NULL ? hive_find_branch(manifest, c, "Revisions/%d/Files", revision) : NULL,
                  &it);
  for (struct hive_entry *e = hive_iter_next(&it); e != NULL; e = hive_iter_next(&it)) {
    if (e->kind != HIVE_VALUE) continue;
    struct htab_pos pos;
    size_t len = strlen(e->u.value);
    // htab_insert does not check for duplicates, so each path is looked up first; a path recorded
    // twice stays one entry.
    if (htab_find(&set, e->u.value, len, &pos)) continue;
    // A failed insert (too long, or out of memory) of a recorded path is remembered, only the
    // first. It is reported after the archive is written, as a mandatory failure.
    if (!htab_insert(&set, e->u.value, len, (void *)1, &pos) && !too_long) {
      too_long = 1;
      too_long_path = e->u.value;
    }
  }
  struct hive_entry *files = spec_file_list(spec, component);
  hive_iter_start(files, &it);
  for (struct hive_entry *e = hive_iter_next(&it); e != NULL; e = hive_iter_next(&it)) {
    const char *dst = destination(e);
    struct htab_pos pos;
    size_t len = strlen(dst);
    // An optional path too long to be kept is as good as missing: it is skipped.
    if (!htab_find(&set, dst, len, &pos)) htab_insert(&set, dst, len, (void *)0, &pos);
  }
  // Without a spec file list, no archive is written and the call succeeds, even when the manifest
  // recorded files.
  if (files == NULL) {
    htab_free(&set);
    return 1;
  }

  char name[PATH_TEXT_MAX + 1];
  char archive[PATH_TEXT_MAX + 1];
  snprintf(name, sizeof name, "%s-%d.bak", component, revision);
  path_join(archive, sizeof archive, backup_dir, name);
  fe_log("Creating backup archive %s of %s revision %d:\n", name, component, revision);
  // The archive path is handed to the front end's journal and synced before the archive can be
  // created.
  fe_journal(archive);
  fe_sync();
  // An archive that exists may hold the only copy of files an earlier installation
  // replaced: it is never written over.
  if (trelmon::platform::file_exists(trelmon::platform::native_path(archive))) {
    fe_message("The backup archive %s exists already and is not written over.\n", archive);
    fe_log("Cratekit: %s exists already; not written over\n", archive);
    htab_free(&set);
    return 0;
  }
  path_make_parents(archive);
  int err = 0;
  struct crate *crate = crate_create(archive, &err);
  if (crate == NULL) {
    fe_log("Cratekit: Failed to open %s for creation/overwrite. error = %d\n", archive, err);
    htab_free(&set);
    return 0;
  }
  BackupRun run;
  run.archive_path = archive;
  struct htab_iter sit;
  struct htab_pos pos;
  htab_iter_start(&set, &sit);
  // Entries come out in the table's order: pools in chain order, newest first inside each. That
  // order, not the manifest's, is the order of the archive's entries.
  while (htab_iter_next(&sit, &pos)) {
    char full[PATH_TEXT_MAX + 1];
    run.fit.push_back(path_join(full, sizeof full, source_dir, htab_key(pos)));
    run.names.push_back(htab_key(pos));
    run.paths.push_back(full);
    run.mandatory.push_back(htab_value(pos) != NULL);
  }
  htab_free(&set);

  std::vector<struct crate_source> sources;
  for (size_t i = 0; i < run.names.size(); i++)
    sources.push_back({run.paths[i].c_str(), run.names[i].c_str()});
  // A source path that had to be cut names another file: it is not added.
  size_t start = 0;
  // Sources are split into runs of entries whose joined path fit. Example: fit 1,1,0,1 adds [0,2)
  // as one batch, reports entry 2 as too long, then adds [3,4).
  while (start < sources.size() && !run.failed) {
    size_t end = start;
    while (end < sources.size() && run.fit[end]) end++;
    if (end > start) {
      std::vector<struct crate_source> part(sources.begin() + start, sources.begin() + end);
      struct Shifted {
        BackupRun *run;
        size_t base;
      } shifted = {&run, start};
      crate_add_batch(
          crate, part.data(), part.size(), 0, BACKUP_LEVEL, crate_batch_threads(),
          [](void *ctx, size_t i, int64_t stored, int e) {
            Shifted *s = static_cast<Shifted *>(ctx);
            return backup_done(s->run, s->base + i, stored, e);
          },
          &shifted);
    }
    // The cut entry goes through backup_done like a failed add. An optional one is only logged as
    // missing; a mandatory one fails the run and stops the loop.
    if (end < sources.size() && !run.failed) backup_done(&run, end, -1, CRATE_ERR_TOO_LONG);
    start = end + 1;
  }
  // A recorded path too long for the set is reported only when nothing failed before, so one
  // failure message is shown.
  if (too_long && !run.failed) {
    fe_log("\tArchiving `%s' to %s - %s\n", too_long_path.c_str(), archive, "FAILED (mandatory file!)");
    fe_message("Cratekit: Failed to add %s to backup archive. error = %d\n", too_long_path.c_str(),
               CRATE_ERR_TOO_LONG);
    fe_log("Cratekit: Failed to add %s to backup archive. error = %d\n", too_long_path.c_str(),
           CRATE_ERR_TOO_LONG);
    run.failed = 1;
  }
  // What was added stays readable even after a failure.
  if (!crate_close(crate, 1, &err)) {
    fe_log("Cratekit: Failed to write the directory of %s. error = %d\n", archive, err);
    return 0;
  }
  return !run.failed;
}

int install_components(struct hive *spec, struct hive *manifest, const char *patch,
                       const char *install_dir, const char *backup_dir, int backup) {
  struct hive_entry *components = hive_find_branch(spec, NULL, "/Patch/Components");
  if (components == NULL) {
    fe_log("Missing from spec file: /Patch/Components\n");
    return 0;
  }
  const char *installed[INSTALL_MAX_COMPONENTS];
  int n_installed = 0;
  int count = 0;
  int fatal = 0;
  struct hive_iter it;
  hive_iter_start(components, &it);
  for (struct hive_entry *c = hive_iter_next(&it); c != NULL && !fatal; c = hive_iter_next(&it)) {
    if (c->kind != HIVE_BRANCH) continue;
    int want = hive_get_number(spec, c, 0, "Revision");
    int old = patchspec_installed_revision(manifest, c->name);
    // The revision and the uninstall scripts are registered for every component branch, including
    // those whose revision does not change.
    patchspec_register_revision(c->name, want, manifest, patch);
    patchspec_copy_uninstall_scripts(spec, manifest, c->name, "Uninstall");
    patchspec_copy_uninstall_scripts(spec, manifest, c->name, "PreUninstall");
    patchspec_copy_uninstall_scripts(spec, manifest, c->name, "PostUninstall");
    if (!script_run(spec, c->name, install_dir, NULL, "PreInstall")) {
      fatal = 1;
      break;
    }
    fe_verbose("  %-18s ", c->name);
    int now = old;
    int backed_up = -1;
    if (old < want) {
      // The list of SetupFinish candidates is bounded: refuse before touching files.
      if (n_installed == INSTALL_MAX_COMPONENTS) {
        fe_message("Too many components to upgrade: one patch may upgrade at most %d.\n",
                   INSTALL_MAX_COMPONENTS);
        fe_log("Too many components to upgrade at %s: one patch may upgrade at most %d\n", c->name,
               INSTALL_MAX_COMPONENTS);
        fatal = 1;
        break;
      }
      if (backup) {
        // The installed revision is backed up from the installed files before anything is
        // extracted over them. A failed backup stops the run with no file of this component
        // touched.
        if (!install_backup(spec, manifest, c->name, old, install_dir, backup_dir)) {
          fatal = 1;
          break;
        }
        backed_up = old;
      }
      // Recorded before extraction, so SetupFinish also runs for a component whose extraction
      // later failed; only fatal breaks prevent it.
      installed[n_installed++] = c->name;
      install_files(spec, manifest, c->name, want, install_dir);
      if (!files_arrived(spec, c->name, install_dir)) {
        fatal = 1;
        break;
      }
      now = want;
    } else if (want < old && backup &&
               trelmon::platform::file_exists(trelmon::platform::native_path(
                   archive_path(backup_dir, c->name, want)))) {
      // The revision was backed up when it was upgraded from; that archive holds the
      // files as they were installed and stays as it is.
      fe_log("Backup archive %s-%d.bak exists already; kept as it is\n", c->name, want);
      backed_up = want;
    } else if (want < old && backup) {
      char tmp[PATH_TEXT_MAX + 1];
      path_join(tmp, sizeof tmp, backup_dir, INSTALL_TMP_DIR);
      // install_files also writes the target revision's record in the manifest, which
      // install_backup then reads as that revision's mandatory files. The temporary directory is
      // removed whether or not the backup succeeded.
      install_files(spec, manifest, c->name, want, tmp);
      int ok = files_arrived(spec, c->name, tmp) &&
               install_backup(spec, manifest, c->name, want, tmp, backup_dir);
      trelmon::platform::remove_tree(trelmon::platform::native_path(tmp));
      if (!ok) {
        fatal = 1;
        break;
      }
      backed_up = want;
    }
    fe_verbose("[revision %d, was %d, now %d", want, old, now);
    if (backed_up >= 0) fe_verbose(" and backed up %d]\n", backed_up);
    else fe_verbose("]\n");
    // Counts every component branch processed, including unchanged ones, so 0 means the spec
    // listed no component branches.
    count++;
  }
  fe_sync();
  if (fatal) return -1;
  if (count == 0) return 0;
  // SetupFinish runs for upgraded components in reverse order of upgrade. The first failure
  // returns -1 and skips the rest.
  for (int i = n_installed - 1; i >= 0; i--) {
    if (!script_run(spec, installed[i], install_dir, install_dir, "SetupFinish")) return -1;
  }
  return count;
}
