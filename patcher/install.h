// Installing the components of a patch: scripts, files extracted by the front end,
// the manifest record and the backup archives of what gets replaced.
#pragma once
#include <stddef.h>

#include <string>
#include <vector>

#include "hive/hive.h"

#define INSTALL_MAX_COMPONENTS 256  // upgraded components one patch may install
#define INSTALL_TMP_DIR "tmp"       // inside the backup directory, for downgrades

// Installs every component of the spec into install_dir, backing up what it
// replaces under backup_dir when backup is set. The number of components processed,
// or -1 after a fatal error (files installed before it stay installed).
int install_components(struct hive *spec, struct hive *manifest, const char *patch,
                       const char *install_dir, const char *backup_dir, int backup);

// Has the front end extract the files of component at revision into dir and records
// them in the manifest. 1 on success, 0 when the manifest could not be updated.
int install_files(struct hive *spec, struct hive *manifest, const char *component, int revision,
                  const char *dir);

// Writes the backup archive "<component>-<revision>.bak" under backup_dir from the
// files in source_dir: the files the manifest records for that revision (mandatory)
// and those the spec lists (optional when missing). 1 on success, else 0.
int install_backup(struct hive *spec, struct hive *manifest, const char *component, int revision,
                   const char *source_dir, const char *backup_dir);

// The backup archives (full paths) an installation of the spec writes from the files
// installed now (for its upgrades), decided as install_components decides.
std::vector<std::string> install_planned_archives(struct hive *spec, struct hive *manifest,
                                                  const char *backup_dir, int backup);

// Every file (full path) an installation of the spec may create or replace: the
// destinations of upgraded components, the backup archives it writes and the
// directory downgrades are backed up from. Decided as install_components decides.
std::vector<std::string> install_touched_paths(struct hive *spec, struct hive *manifest,
                                               const char *install_dir, const char *backup_dir,
                                               int backup);
