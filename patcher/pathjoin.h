// Windows-style path text as the patcher builds it: joining and normalising.
#pragma once
#include <stddef.h>

#define PATH_TEXT_MAX 255  // longest path text the patcher keeps

// 1 when the text starts with a slash or backslash or has a colon as second character.
int path_is_absolute(const char *path);
// Turns every slash into a backslash.
void path_normalise(char *path);
// base + "\" + path (no separator added when base ends in one; path alone when it is
// absolute or base is empty); the slashes of path become backslashes. The result
// is cut to size - 1 characters; 1 when it fitted, 0 when it was cut.
int path_join(char *out, size_t size, const char *base, const char *path);
// Creates the directories named by every prefix of path up to a separator (a drive
// prefix is skipped), accepting those that exist. 1 when the parent directory of
// path exists afterwards.
int path_make_parents(const char *path);
