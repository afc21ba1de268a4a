// Joining Windows-style path texts.
#include "pathjoin.h"

#include <string.h>

int path_is_absolute(const char *path) {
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
  const char *parts[3] = {NULL, NULL, path};
  if (!path_is_absolute(path) && base[0] != '\0') {
    size_t blen = strlen(base);
    parts[0] = base;
    if (base[blen - 1] != '\\' && base[blen - 1] != '/') parts[1] = "\\";
  }
  for (int i = 0; i < 3; i++) {
    if (parts[i] == NULL) continue;
    for (const char *p = parts[i]; *p != '\0'; p++) {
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
