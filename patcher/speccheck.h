// Checks of a patch spec before an installation touches anything: every component is
// named and laid out as the installer reads it, and nothing it writes leaves the
// installation directory.
#pragma once
#include <stddef.h>

#include "hive/hive.h"

#define SPEC_WHY_MAX 768  // longest reason text spec_check gives

// 1 when the spec can be installed. Else 0, and why (of why_size bytes) names the
// spec's line (read again from spec_path; no line when the entry cannot be found
// there, as for one from an included file) and what is wrong with it.
int spec_check(struct hive *spec, const char *spec_path, char *why, size_t why_size);

// 1 when path, joined to a directory, names something inside that directory: it is
// relative (no leading separator, no drive) and none of its parts is "..".
int spec_path_stays_inside(const char *path);
