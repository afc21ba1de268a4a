// The rollback journal of an installation. Before the first file is replaced, the
// originals of every file the installation may change are saved in a rollback
// archive, and a journal beside the manifest lists each file as saved or absent.
// Saving the manifest is the commit point: a run that fails (or dies) before it
// gets every listed file back as it was, then or at the start of the next run.
// Getting files back needs disk space (each is restored through a temporary), so
// that space is taken first, as a reserve file beside the journal, and given back
// just before the files are restored: a full disk never keeps the originals away.
#pragma once
#include <string>
#include <vector>

#include "hive/hive.h"

#define ROLLBACK_JOURNAL_SUFFIX "-journal"   // manifest path + this: the journal
#define ROLLBACK_ARCHIVE_SUFFIX "-rollback"  // manifest path + this: the originals
#define ROLLBACK_RESERVE_SUFFIX "-reserve"   // manifest path + this: space for the undo
#define ROLLBACK_BLOCK 4096                  // space is taken in blocks of this size

// Reserves the space to restore the files of paths that exist, saves them in the
// rollback archive and writes the journal for patch. 1 on success; 0 when it could
// not be done (a disk without the space is one such case), and then nothing is left
// of it.
int rollback_begin(const char *manifest_path, const char *patch,
                   const std::vector<std::string> &paths);
// Gets every file the journal lists back as it was (restored from the archive, or
// deleted when it did not exist), then removes journal and archive. 1 when every
// file is back; 0 when one could not be (journal and archive stay, so that a later
// run can finish the work). 1 when there is no journal.
int rollback_undo(const char *manifest_path);
// The installation is recorded: journal and archive go. 1 when both are gone.
int rollback_commit(const char *manifest_path);
// At the start of a run, after the manifest loaded: a journal left by a run that did
// not finish is undone, unless the manifest records its patch (that run committed and
// only the cleanup was missed). 1 to go on; 0 when files could not be got back.
int rollback_recover(const char *manifest_path, struct hive *manifest);
