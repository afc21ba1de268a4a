// Cratekit: restoring an entry over a file without ever leaving a damaged file.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cratekit.h"
#include "platform/files.h"
#include "platform/paths.h"

int crate_restore(struct crate *c, size_t index, const char *path, int *err) {
  int code = CRATE_OK;
  if (c == NULL || path == NULL || index >= c->count) code = CRATE_ERR_ARG;
  std::string target = path != NULL ? trelmon::platform::native_path(path) : "";
  size_t slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Named like the platform's temporaries, so a restore that died is cleaned up with them.
  std::string temporary = dir + (slash == std::string::npos ? "/" : "") + "." +
                          base.substr(0, 200) + ".tmp." + std::to_string(getpid()) + ".restore";
  FILE *out = NULL;
  if (code == CRATE_OK) {
    out = trelmon::platform::open_file_stream(temporary, "wb");
    if (out == NULL) code = CRATE_ERR_OPEN;
  }
  if (code == CRATE_OK) crate_extract(c, index, out, &code);  // sets code either way
  if (code == CRATE_OK && !trelmon::platform::sync_file_stream(out)) code = CRATE_ERR_WRITE;
  if (out != NULL && fclose(out) != 0 && code == CRATE_OK) code = CRATE_ERR_WRITE;
  if (code == CRATE_OK) {
    // The restored file keeps the permissions of the one it replaces.
    struct stat old;
    if (stat(target.c_str(), &old) == 0) (void)chmod(temporary.c_str(), old.st_mode & 07777);
    if (!trelmon::platform::rename_file(temporary, target)) code = CRATE_ERR_WRITE;
  }
  if (code != CRATE_OK && out != NULL) unlink(temporary.c_str());
  if (err != NULL) *err = code;
  return code == CRATE_OK;
}
