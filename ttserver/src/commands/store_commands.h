// The commands that work on a store without serving: export, check, prune and backup;
// and the check a server makes of its store before it starts.
#pragma once
#include "ttstore/store.h"

namespace trelmon::tt {

// Each takes the arguments after its name and returns the exit code.
int exportCommand(int argc, char** argv);
int checkCommand(int argc, char** argv);
int pruneCommand(int argc, char** argv);
int backupCommand(int argc, char** argv);

// The store's quick check: 0 when it is sound, else 1 after saying why on stderr
// (and that --force starts anyway).
int refuseDamagedStore(StoreMaintenance& store);

// Their usage lines.
extern const char* const kExportUsage;
extern const char* const kCheckUsage;
extern const char* const kPruneUsage;
extern const char* const kBackupUsage;

}  // namespace trelmon::tt
