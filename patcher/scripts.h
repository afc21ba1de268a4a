// Running the scripts a patch spec lists for a component (PreInstall, SetupFinish,
// Detection, ...).
#pragma once

#include "hive/hive.h"

#define SCRIPT_COMMAND_MAX 1023  // longest command line once $INSTALLDIR and $SUPPORTDIR are replaced

// Runs the scripts of one kind of a component in order of their names (shorter
// names first, equal lengths byte by byte). With an installation directory, a
// command that starts with "$INSTALLDIR" or "$SUPPORTDIR" runs in that directory
// (the word and the blank after it are dropped), and both words are replaced
// everywhere by their directories. Otherwise a script runs in the default working
// directory, or in the support directory (the patcher's startup directory).
// 1 when every script exited with 0 (or there are none), else 0; all scripts run.
int script_run(struct hive *spec, const char *component, const char *install_dir,
               const char *default_dir, const char *kind);

// Replaces the leading word and then every "$INSTALLDIR" and "$SUPPORTDIR" of a
// command as script_run does; out holds at most SCRIPT_COMMAND_MAX characters.
// *dir receives the directory the leading word chose, or NULL.
void script_expand(const char *command, const char *install_dir, const char *support_dir,
                   char *out, size_t size, const char **dir);

// The Detection scripts of every component, in component order, without an
// installation directory; the first component whose scripts fail ends the step.
// 1 when all passed, else 0.
int script_run_detection(struct hive *spec);
