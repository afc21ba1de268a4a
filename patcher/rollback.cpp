// The rollback journal: saving originals before an installation, and getting them
// back when it does not complete.
#include "rollback.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "archive/cratekit.h"
#include "feproto.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace plat = trelmon::platform;

#define ROLLBACK_LEVEL 1  // bzip2 block size: its checks guard the originals

namespace {

std::string journal_path(const char *manifest_path) {
  return std::string(manifest_path) + ROLLBACK_JOURNAL_SUFFIX;
}

std::string archive_path(const char *manifest_path) {
  return std::string(manifest_path) + ROLLBACK_ARCHIVE_SUFFIX;
}

bool exists(const std::string &path) { return plat::file_exists(plat::native_path(path)); }

// Removes a file or directory that the installation made; true when it is gone.
bool remove_made(const std::string &path) {
  std::string native = plat::native_path(path);
  if (!plat::file_exists(native)) return true;
  if (plat::is_directory(native)) return plat::remove_tree(native);
  return plat::delete_file(native);
}

std::string reserve_path(const char *manifest_path) {
  return std::string(manifest_path) + ROLLBACK_RESERVE_SUFFIX;
}

// Journal, archive and reserve go, the journal first: without it the others mean
// nothing.
bool remove_journal(const char *manifest_path) {
  return remove_made(journal_path(manifest_path)) && remove_made(archive_path(manifest_path)) &&
         remove_made(reserve_path(manifest_path));
}

// The space restoring the existing files of paths takes: each file whole, in blocks,
// and one block more for its temporary's own bookkeeping.
uint64_t space_to_restore(const std::vector<std::string> &paths) {
  uint64_t total = 0;
  for (const std::string &p : paths) {
    struct stat st;
    std::string native = plat::native_path(p);
    if (stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    uint64_t size = (uint64_t)st.st_size;
    total += (size + ROLLBACK_BLOCK - 1) / ROLLBACK_BLOCK * ROLLBACK_BLOCK + ROLLBACK_BLOCK;
  }
  return total;
}

// Takes size bytes of disk space in the reserve file, written out (not sparse), so
// that the space is really the reserve's until it is deleted.
bool take_reserve(const std::string &reserve, uint64_t size) {
  FILE *f = plat::open_file_stream(plat::native_path(reserve), "wb");
  if (f == NULL) {
    fe_log("Cannot create the rollback reserve %s: %s\n", reserve.c_str(), strerror(errno));
    return false;
  }
  static const char zeros[64 * 1024] = {0};
  bool ok = true;
  for (uint64_t left = size; left > 0 && ok;) {
    size_t n = left < sizeof zeros ? (size_t)left : sizeof zeros;
    ok = fwrite(zeros, 1, n, f) == n;
    left -= n;
  }
  ok = ok && plat::sync_file_stream(f);
  int saved_errno = errno;
  if (fclose(f) != 0) ok = false;
  if (!ok) {
    fe_log("Cannot reserve %llu bytes for the rollback in %s: %s\n", (unsigned long long)size,
           reserve.c_str(), strerror(saved_errno));
    remove_made(reserve);
  }
  return ok;
}

// How the journal knows a path: absent before (the undo deletes it), saved in the
// archive (the undo restores it), or a directory that was there (left alone: its
// contents are not the installation's to judge).
enum { ORIGINAL_ABSENT = 0, ORIGINAL_SAVED = 1, ORIGINAL_DIRECTORY = 2 };

// Saves the existing files in the archive (compressed on several threads, like the
// backups); the entry named i holds paths[i]. saved[i] tells how each path was found.
bool save_originals(const std::string &archive, const std::vector<std::string> &paths,
                    std::vector<int> &saved) {
  std::vector<std::string> names;
  std::vector<struct crate_source> sources;
  names.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); i++) {
    std::string native = plat::native_path(paths[i]);
    saved.push_back(plat::is_directory(native)  ? ORIGINAL_DIRECTORY
                    : plat::file_exists(native) ? ORIGINAL_SAVED
                                                : ORIGINAL_ABSENT);
    if (saved.back() == ORIGINAL_SAVED) names.push_back(std::to_string(i));
  }
  for (size_t i = 0, k = 0; i < paths.size(); i++) {
    if (saved[i] == ORIGINAL_SAVED) sources.push_back({paths[i].c_str(), names[k++].c_str()});
  }
  int err = 0;
  struct crate *c = crate_create(archive.c_str(), &err);
  if (c == NULL) {
    fe_log("Cannot create the rollback archive %s. error = %d\n", archive.c_str(), err);
    return false;
  }
  struct Failure {
    const std::vector<struct crate_source> *sources;
    const char *archive;
    bool failed;
  } failure = {&sources, archive.c_str(), false};
  crate_add_batch(
      c, sources.data(), sources.size(), 0, ROLLBACK_LEVEL, crate_batch_threads(),
      [](void *ctx, size_t i, int64_t stored, int e) {
        Failure *f = static_cast<Failure *>(ctx);
        if (stored >= 0) return 1;
        fe_log("Cannot save %s in the rollback archive %s. error = %d\n", (*f->sources)[i].path,
               f->archive, e);
        f->failed = true;
        return 0;
      },
      &failure);
  bool ok = !failure.failed;
  if (!crate_close(c, 1, &err) && ok) {
    fe_log("Cannot write the rollback archive %s. error = %d\n", archive.c_str(), err);
    ok = false;
  }
  return ok;
}

// The directories that would be made for paths: every missing parent.
std::vector<std::string> missing_directories(const std::vector<std::string> &paths) {
  std::set<std::string> missing;
  for (const std::string &p : paths) {
    std::string dir = plat::native_path(p);
    for (size_t slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0;
         slash = dir.find_last_of('/')) {
      dir.resize(slash);
      if (plat::file_exists(dir)) break;
      missing.insert(dir);
    }
  }
  return std::vector<std::string>(missing.begin(), missing.end());
}

// The journal: the patch, the archive, per file its path and whether it was saved,
// and the directories the installation may make.
bool write_journal(const std::string &journal, const char *patch, const std::string &archive,
                   const std::vector<std::string> &paths, const std::vector<int> &saved,
                   const std::vector<std::string> &dirs) {
  struct hive *h = hive_new();
  if (h == NULL) return false;
  bool ok = hive_set_value(h, NULL, patch, "/Journal/Patch") &&
            hive_set_value(h, NULL, archive.c_str(), "/Journal/Archive");
  for (size_t i = 0; i < paths.size() && ok; i++) {
    ok = hive_set_value(h, NULL, paths[i].c_str(), "/Journal/Files/%zu/Path", i) &&
         hive_set_number(h, NULL, saved[i], "/Journal/Files/%zu/Saved", i);
  }
  for (size_t i = 0; i < dirs.size() && ok; i++)
    ok = hive_set_value(h, NULL, dirs[i].c_str(), "/Journal/Dirs/%zu", i);
  ok = ok && hive_save(h, journal.c_str()) == 0;
  hive_free(h);
  if (!ok) fe_log("Cannot write the rollback journal %s: %s\n", journal.c_str(), strerror(errno));
  return ok;
}

// A text the journal keeps exactly (one line, nothing a load would trim).
bool storable(const char *text) {
  return hive_unstorable("Path", 4, text, strlen(text), 3) == NULL;
}

// Gets one listed file back; true when it is as it was.
bool get_back(struct crate *c, size_t index, const char *path, int saved) {
  // Temporaries that a writer which died left beside the file go with it.
  plat::remove_stale_temporaries(plat::native_path(path));
  if (saved == ORIGINAL_DIRECTORY) return true;
  if (saved == ORIGINAL_ABSENT) {
    if (remove_made(path)) return true;
    fe_log("Cannot remove %s, which the installation made: %s\n", path, strerror(errno));
    return false;
  }
  char name[32];
  snprintf(name, sizeof name, "%zu", index);
  for (size_t i = 0; c != NULL && i < c->count; i++) {
    if (strcmp(c->entries[i].name, name) != 0) continue;
    int err = 0;
    std::string native = plat::native_path(path);
    size_t slash = native.find_last_of('/');
    if (slash != std::string::npos && slash > 0) plat::make_directories(native.substr(0, slash));
    if (crate_restore(c, i, path, &err)) {
      fe_log("Restored %s\n", path);
      return true;
    }
    fe_log("Cannot restore %s from entry %s of the rollback archive: %s (%d)\n", path, name,
           crate_strerror(err), err);
    return false;
  }
  fe_log("Cannot restore %s: the rollback archive has no entry %s\n", path, name);
  return false;
}

}  // namespace

int rollback_begin(const char *manifest_path, const char *patch,
                   const std::vector<std::string> &paths) {
  std::string journal = journal_path(manifest_path);
  std::string archive = archive_path(manifest_path);
  std::vector<std::string> dirs = missing_directories(paths);
  for (const std::string &p : paths) {
    if (!storable(p.c_str())) {
      fe_log("Cannot journal the path %s\n", p.c_str());
      return 0;
    }
  }
  for (const std::string &d : dirs) {
    if (!storable(d.c_str())) return 0;
  }
  if (!storable(patch) || !storable(archive.c_str())) return 0;
  fe_log("Saving the originals of %zu files in %s\n", paths.size(), archive.c_str());
  fe_journal(archive.c_str());
  fe_journal(journal.c_str());
  fe_journal(reserve_path(manifest_path).c_str());
  std::vector<int> saved;
  uint64_t reserve = space_to_restore(paths);
  fe_log("Reserving %llu bytes to restore them\n", (unsigned long long)reserve);
  if (!take_reserve(reserve_path(manifest_path), reserve) ||
      !save_originals(archive, paths, saved) ||
      !write_journal(journal, patch, archive, paths, saved, dirs)) {
    remove_journal(manifest_path);
    return 0;
  }
  return 1;
}

int rollback_undo(const char *manifest_path) {
  std::string journal = journal_path(manifest_path);
  if (!exists(journal)) return 1;
  // The space the restores need was kept for them.
  if (!remove_made(reserve_path(manifest_path)))
    fe_log("Cannot remove the rollback reserve %s: %s\n", reserve_path(manifest_path).c_str(),
           strerror(errno));
  struct hive *h = hive_new();
  if (h == NULL) return 0;
  int all_back = hive_load(h, journal.c_str()) == 0;
  if (!all_back) fe_log("Cannot read the rollback journal %s\n", journal.c_str());
  const char *archive = all_back ? hive_get_value(h, NULL, "/Journal/Archive") : NULL;
  int err = 0;
  struct crate *c = archive != NULL && exists(archive) ? crate_open(archive, 0, 0, &err) : NULL;
  if (archive != NULL && c == NULL && err != 0) {
    fe_log("Cannot read the rollback archive %s: %s (%d)\n", archive, crate_strerror(err), err);
  }
  struct hive_iter it;
  hive_iter_start(all_back ? hive_find_branch(h, NULL, "/Journal/Files") : NULL, &it);
  // Every file is tried: one that cannot be got back does not keep the others back.
  for (struct hive_entry *e = hive_iter_next(&it); e != NULL; e = hive_iter_next(&it)) {
    int index = 0;
    const char *path = hive_get_value(h, e, "Path");
    int saved = hive_get_number(h, e, -1, "Saved");
    if (path == NULL || saved < 0 || !hive_parse_number(e->name, &index) || index < 0) {
      fe_log("Cannot read the rollback journal %s: entry %s is incomplete\n", journal.c_str(),
             e->name);
      all_back = 0;
    } else if (!get_back(c, (size_t)index, path, saved)) {
      all_back = 0;
    }
  }
  if (c != NULL) crate_close(c, 0, &err);
  // Directories the installation made go once empty, deepest (longest) first.
  std::vector<std::string> dirs;
  hive_iter_start(all_back ? hive_find_branch(h, NULL, "/Journal/Dirs") : NULL, &it);
  for (struct hive_entry *e = hive_iter_next(&it); e != NULL; e = hive_iter_next(&it)) {
    if (e->kind == HIVE_VALUE) dirs.push_back(e->u.value);
  }
  std::sort(dirs.begin(), dirs.end(),
            [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
  for (const std::string &d : dirs) {
    if (rmdir(d.c_str()) != 0 && errno != ENOENT)
      fe_log("Cannot remove the directory %s, which the installation made: %s\n", d.c_str(),
             strerror(errno));
  }
  hive_free(h);
  if (all_back && !remove_journal(manifest_path)) {
    fe_log("Cannot remove the rollback journal %s: %s\n", journal.c_str(), strerror(errno));
  }
  return all_back;
}

int rollback_commit(const char *manifest_path) {
  if (remove_journal(manifest_path)) return 1;
  fe_log("Cannot remove the rollback journal %s: %s\n", journal_path(manifest_path).c_str(),
         strerror(errno));
  return 0;
}

int rollback_recover(const char *manifest_path, struct hive *manifest) {
  std::string journal = journal_path(manifest_path);
  if (!exists(journal)) {
    // An archive or reserve without a journal is one whose journal was never written.
    remove_made(archive_path(manifest_path));
    remove_made(reserve_path(manifest_path));
    return 1;
  }
  struct hive *h = hive_new();
  if (h == NULL) return 0;
  const char *patch = hive_load(h, journal.c_str()) == 0
                          ? hive_get_value(h, NULL, "/Journal/Patch")
                          : NULL;
  struct hive_entry *patches = hive_find_branch(manifest, NULL, "/Patches");
  int committed = patch != NULL && patches != NULL &&
                  hive_find_branch_whole(manifest, patches, "%s", patch) != NULL;
  std::string name = patch != NULL ? patch : "";
  hive_free(h);
  if (committed) {
    fe_log("The installation of %s was recorded; removing its rollback journal\n", name.c_str());
    rollback_commit(manifest_path);
    return 1;
  }
  fe_log("Found the rollback journal %s of an installation that did not finish\n",
         journal.c_str());
  if (!rollback_undo(manifest_path)) {
    fe_message("An earlier installation of %s into this directory did not finish, and the files it "
               "changed could not all be restored (see the log). Nothing was installed. Make the "
               "files writable and run the installation again to finish restoring them.\n",
               name.c_str());
    return 0;
  }
  fe_message("An earlier installation of %s into this directory did not finish; the files it "
             "changed were restored.\n",
             name.c_str());
  return 1;
}
