// Cratekit: the backup archive of the patch installer (written here, read back by
// the patch manager, the tools and the tests).
//
// Layout (integers u32 little-endian, strings without terminator):
//   data area      the stored data of each entry, back to back, in order of addition
//   directory      only with entries: count, then per entry name length, name bytes,
//                  source size, stored size, data offset, flags
//                  (flags: bit 30 stored, low 12 bits attributes; bit 28 says that bits
//                  12 to 27 hold a CRC-16 of the entry's record, so that a damaged name,
//                  size or offset is found; entries written before have bit 28 clear
//                  and are read unchecked)
//   comment        length, then the bytes
//   trailer        size of directory + size of comment field + 4
// Paths given to Cratekit may be Windows-style or native.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Error codes reported through the err out-parameter; 0 is success.
#define CRATE_OK 0
#define CRATE_ERR_ARG 1          // missing argument
#define CRATE_ERR_TOO_LONG 2     // stored string too long for the buffer
#define CRATE_ERR_DIRECTORY 3    // archive directory invalid or unreadable
#define CRATE_ERR_DATA 4         // entry data damaged: fails bzip2's checks or its recorded size
#define CRATE_ERR_ENTRY 5        // entry record damaged: its name, sizes or offset fail their check
#define CRATE_ERR_OPEN 66        // archive or source file cannot be opened
#define CRATE_ERR_WRITE 67       // write failed (or the archive would pass 4 GiB)
#define CRATE_ERR_READ 68        // read failed
#define CRATE_ERR_SEEK 69        // seek failed, or archive opened for reading (cannot add)
#define CRATE_ERR_PERM 71        // source file refused for lack of permission
#define CRATE_ERR_BZ_WRITE 129   // compression failed while writing
#define CRATE_ERR_BZ_OPEN 130    // compression stream could not be opened
#define CRATE_ERR_BZ_CLOSE 131   // compression stream could not be closed

#define CRATE_FLAG_STORED 0x40000000u  // data stored uncompressed (else one bzip2 stream)
#define CRATE_ATTR_MASK 0x00000FFFu    // attribute bits supplied by the caller
#define CRATE_FLAG_CHECKED 0x10000000u // the check bits hold the record's CRC-16
#define CRATE_CHECK_MASK 0x0FFFF000u   // the record's CRC-16, shifted by CRATE_CHECK_SHIFT
#define CRATE_CHECK_SHIFT 12
#define CRATE_NAME_MAX 255             // longest entry name
#define CRATE_COMMENT_MAX 255          // longest comment
#define CRATE_PIECE 512                // sources are read and compressed in pieces of this size
#define CRATE_WORK_FACTOR 30           // bzip2 work factor
#define CRATE_VERBOSITY 1              // bzip2 library verbosity

struct crate_entry {
  char name[CRATE_NAME_MAX + 1];  // entry name, NUL-terminated
  uint32_t name_len;              // name length in bytes
  uint32_t source_size;           // size of the source when it was added
  uint32_t stored_size;           // bytes in the data area
  uint32_t offset;                // position of the data from the start of the file
  uint32_t flags;                 // CRATE_FLAG_STORED, the record's check and attribute bits
  int damaged;                    // 1 when the record fails its check (name, sizes unreliable)
};

struct crate {
  FILE *f;                       // the archive file
  int writable;                  // 1: entries can be added and close writes a directory
  uint64_t mark;                 // directory start when read (0 for a new archive)
  uint64_t offset;               // where the next entry's data goes
  struct crate_entry *entries;   // in order of addition
  size_t count;                  // entries in use
  size_t cap;                    // entries allocated
  char comment[CRATE_COMMENT_MAX + 1];  // comment, NUL-terminated
  uint32_t comment_len;          // comment length (0 for new archives)
};

// Creates (or truncates) an archive; NULL and *err set on failure (66).
struct crate *crate_create(const char *path, int *err);
// Opens an existing archive: reads trailer, directory and comment. size 0 takes
// the size from the file system. An entry whose record fails its check is kept,
// marked damaged, so that callers can name it; it cannot be extracted. A directory
// whose entries do not fill the data area back to back is invalid (3). writable 1 lets entries be added after the
// existing ones (the directory is then rewritten on close).
struct crate *crate_open(const char *path, uint64_t size, int writable, int *err);
// Appends a source file as entry name: level 0 stores, 1 to 9 compresses with that
// bzip2 block size. The stored size, or -1 and *err set. An empty source at level 0
// adds nothing and returns 0.
int64_t crate_add(struct crate *c, const char *source, const char *name, uint32_t attributes,
                  int level, int *err);
// Closes: with write set and a writable archive, writes directory (when there are
// entries), comment field and trailer first. 1 on success, else 0 and *err set.
// The handle is freed in every case.
int crate_close(struct crate *c, int write, int *err);

// Batch addition: compresses on `threads` threads at once while the calling thread
// writes the entries in order, so the archive is byte for byte what crate_add one
// after the other would write. After each entry, done(ctx, index, stored size or -1,
// err) is called in order; returning 0 stops the batch (later entries are not
// written). The number of entries written.
struct crate_source {
  const char *path;  // source file
  const char *name;  // entry name
};
typedef int (*crate_done_fn)(void *ctx, size_t index, int64_t stored, int err);
size_t crate_add_batch(struct crate *c, const struct crate_source *sources, size_t n,
                       uint32_t attributes, int level, int threads, crate_done_fn done,
                       void *ctx);
// Threads a batch uses on this machine: one per processor, at most 4.
int crate_batch_threads(void);

// Writes the original bytes of entry index to out (decompressing when needed). At
// most the entry's source size is written; data that does not decode to exactly that
// size fails with 4, an entry whose record failed its check with 5 (nothing is
// written). 1 on success, else 0 and *err set.
int crate_extract(struct crate *c, size_t index, FILE *out, int *err);

// Restores entry index over the file at path (Windows-style or native; its directory
// must exist): the data goes to a temporary file beside it, is checked (bzip2's own
// checks and the recorded size) and synced, and only then renamed over path. On any
// failure path is left as it was and no temporary stays. 1 on success, else 0 and
// *err set.
int crate_restore(struct crate *c, size_t index, const char *path, int *err);

// Text for an error code (for tools and logs).
const char *crate_strerror(int err);
