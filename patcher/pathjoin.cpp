// Joining Windows-style path texts.
#include "pathjoin.h"

#include <string.h>

#include <string>

#include "platform/files.h"
#include "platform/paths.h"

int path_is_absolute(const char *path) {
  // The second character is read only when the first is not the terminator, so an empty text
  // counts as relative and nothing past its end is read; "C:x" counts as absolute.
  return path[0] == '/' || path[0] == '\\' || (path[0] != '\0' && path[1] == ':');
}

void path_normalise(char *path) {
  for (char *p = path; *p != '\0'; p++) {
    if (*p == '/') *p = '\\';
  }
}

int path_join(char *out, size_t size, const char *base, const char *path) {
  if (size == 0) return 0;
  size_t n = 0;
  int fitted = 1;
  // Slots hold base, separator and path in output order, and empty slots are skipped; only the
  // path slot (i == 2) has its slashes turned into backslashes, so base is copied unchanged.
  const char *parts[3] = {NULL, NULL, path};
  if (!path_is_absolute(path) && base[0] != '\0') {
    size_t blen = strlen(base);
    parts[0] = base;
    if (base[blen - 1] != '\\' && base[blen - 1] != '/') parts[1] = "\\";
  }
  for (int i = 0; i < 3; i++) {
    if (parts[i] == NULL) continue;
    for (const char *p = parts[i]; *p != '\0'; p++) {
      // One byte is always kept for the terminator. With size 4, base "ab" and path "c", the
      // output is "ab\" and the result is 0.
      if (n + 1 >= size) {
        fitted = 0;
        break;
      }
      out[n++] = (i == 2 && *p == '/') ? '\\' : *p;
    }
  }
  out[n] = '\0';
  return fitted;
}

int path_make_parents(const char *path) {
  const char *last = NULL;
  for (const char *p = path; *p != '\0'; p++) {
    if (*p == '\\' || *p == '/') last = p;
  }
  size_t skip = (path[0] != '\0' && path[1] == ':') ? 2 : 0;
  // A drive prefix is not a directory to make, so "C:\x" and "\x" both return 1 without creating
  // anything.
  if (last == NULL || (size_t)(last - path) <= skip) return 1;  // a top-level name
  std::string parent(path, (size_t)(last - path));
  return trelmon::platform::make_directories(trelmon::platform::native_path(parent)) ? 1 : 0;
}
