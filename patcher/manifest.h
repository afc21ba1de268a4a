// The installation's manifest as a run loads it: what counts as whole, as damaged and
// as absent, and the leftovers of saves that died.
#pragma once
#include <stddef.h>

#include "hive/hive.h"

#define MANIFEST_WHY_MAX 512  // longest reason text manifest_load gives

enum manifest_state {
  MANIFEST_LOADED = 0,   // loaded whole into the hive
  MANIFEST_ABSENT = 1,   // no file: nothing was installed, or its record is lost
  MANIFEST_DAMAGED = 2,  // the file is there but is not a manifest any save writes
  MANIFEST_UNREADABLE = 3,  // the file is there but cannot be read
};

// Loads the manifest at path (Windows-style or native) into m, which must be empty.
// For MANIFEST_DAMAGED, why (of why_size bytes) says what is wrong, naming the line
// or the entry; m may then hold part of the file and must not be saved.
enum manifest_state manifest_load(struct hive *m, const char *path, char *why, size_t why_size);

// Removes what saves of the manifest and of its rollback journal left beside them
// when their process died (their temporaries).
void manifest_remove_stale_temporaries(const char *path);

// The first backup archive ("NAME-REV.bak") in backup_dir, written into name (of
// name_size bytes, cut to fit); 0 when there is none.
int manifest_backup_archive_in(const char *backup_dir, char *name, size_t name_size);
