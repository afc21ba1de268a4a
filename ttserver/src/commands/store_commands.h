// The commands that work on a store without serving: export, check and prune.
#pragma once

namespace trelmon::tt {

// Each takes the arguments after its name and returns the exit code.
int exportCommand(int argc, char** argv);
int checkCommand(int argc, char** argv);
int pruneCommand(int argc, char** argv);

// Their usage lines.
extern const char* const kExportUsage;
extern const char* const kCheckUsage;
extern const char* const kPruneUsage;

}  // namespace trelmon::tt
