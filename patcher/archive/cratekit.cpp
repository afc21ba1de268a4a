// Cratekit: creating, adding to, closing and reading backup archives.
#include "cratekit.h"

#include <bzlib.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "crate_internal.h"
#include "platform/files.h"
#include "platform/paths.h"

// A directory larger than this is not believed (it would be read into memory whole).
#define CRATE_DIRECTORY_MAX (256u << 20)

// Stores v little-endian, low byte first, as the layout requires: 0x01020304 becomes the bytes 04
// 03 02 01. get_u32 reads such bytes back.
static void put_u32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

static uint32_t get_u32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Lets every function accept a NULL err. Most failure returns use the comma operator, so one line
// both sets the code and returns.
static void set_err(int *err, int code) {
  if (err != NULL) *err = code;
}

// Codes not listed fall to "unknown error". The strings are literals and must not be freed.
const char *crate_strerror(int err) {
  switch (err) {
    case CRATE_OK: return "success";
    case CRATE_ERR_ARG: return "missing argument";
    case CRATE_ERR_TOO_LONG: return "stored string too long";
    case CRATE_ERR_DIRECTORY: return "archive directory invalid or unreadable";
    case CRATE_ERR_DATA: return "entry data damaged (failed its bzip2 check or its recorded size)";
    case CRATE_ERR_ENTRY: return "entry record damaged (its name, sizes or offset fail their check)";
    case CRATE_ERR_OPEN: return "file cannot be opened";
    case CRATE_ERR_WRITE: return "write failed";
    case CRATE_ERR_READ: return "read failed";
    case CRATE_ERR_SEEK: return "seek failed or archive not writable";
    case CRATE_ERR_PERM: return "permission denied";
    case CRATE_ERR_BZ_WRITE: return "compression failed";
    case CRATE_ERR_BZ_OPEN: return "compression stream could not be opened";
    case CRATE_ERR_BZ_CLOSE: return "compression stream could not be closed";
    default: return "unknown error";
  }
}

// The path may be Windows-style, so it is translated before fopen. EPERM or EACCES becomes
// CRATE_ERR_PERM and any other failure CRATE_ERR_OPEN. *err is untouched on success.
FILE *crate_open_source(const char *path, int *err) {
  std::string native = trelmon::platform::native_path(path);
  FILE *f = fopen(native.c_str(), "rb");
  if (f == NULL) set_err(err, (errno == EPERM || errno == EACCES) ? CRATE_ERR_PERM : CRATE_ERR_OPEN);
  return f;
}

// crate_add writes straight into the archive and batch workers write into a memory stream, so the
// same source gives the same bytes either way. *in_bytes is set only on success.
int crate_encode(FILE *src, FILE *out, int level, uint64_t *in_bytes, int *err) {
  char piece[CRATE_PIECE];
  uint64_t total = 0;
  // Level 0 copies pieces unchanged. total is checked before each write, so a source over 4 GiB
  // fails before that piece reaches out.
  if (level == 0) {
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, src)) > 0) {
      total += n;
      if (total > UINT32_MAX) return set_err(err, CRATE_ERR_WRITE), 0;
      if (fwrite(piece, 1, n, out) != n) return set_err(err, CRATE_ERR_WRITE), 0;
    }
    // fread returning 0 means either end of file or an error; ferror tells them apart, so a failed
    // read is not taken as a complete source.
    if (ferror(src)) return set_err(err, CRATE_ERR_READ), 0;
    // Flushing makes a failed buffered write show up now rather than at a later seek or close.
    if (fflush(out) != 0) return set_err(err, CRATE_ERR_WRITE), 0;
    *in_bytes = total;
    return 1;
  }
  int bzerr = BZ_OK;
  BZFILE *bz = BZ2_bzWriteOpen(&bzerr, out, level, CRATE_VERBOSITY, CRATE_WORK_FACTOR);
  // A handle returned together with an error is closed with abandon set (the 1), so nothing is
  // flushed into out.
  if (bz == NULL || bzerr != BZ_OK) {
    if (bz != NULL) BZ2_bzWriteClose(&bzerr, bz, 1, NULL, NULL);
    return set_err(err, CRATE_ERR_BZ_OPEN), 0;
  }
  int code = CRATE_OK;
  size_t n;
  // Each piece is at most CRATE_PIECE bytes, so the cast to int for BZ2_bzWrite cannot overflow.
  while ((n = fread(piece, 1, sizeof piece, src)) > 0) {
    total += n;
    if (total > UINT32_MAX) {
      code = CRATE_ERR_WRITE;
      break;
    }
    BZ2_bzWrite(&bzerr, bz, piece, (int)n);
    if (bzerr != BZ_OK) {
      code = CRATE_ERR_BZ_WRITE;
      break;
    }
  }
  // The read error is only looked at when compression succeeded, so the first failure is the one
  // reported.
  if (code == CRATE_OK && ferror(src)) code = CRATE_ERR_READ;
  if (code != CRATE_OK) {
    BZ2_bzWriteClose(&bzerr, bz, 1, NULL, NULL);
    return set_err(err, code), 0;
  }
  // Closing without abandon flushes the last block and the end of the stream. If that fails, out
  // is incomplete and the entry is rejected.
  BZ2_bzWriteClose(&bzerr, bz, 0, NULL, NULL);
  if (bzerr != BZ_OK) return set_err(err, CRATE_ERR_BZ_CLOSE), 0;
  *in_bytes = total;
  return 1;
}

// calloc zeroes offset, mark, count, cap, entries and the comment. So a new archive's first entry
// goes at offset 0, and close writes an empty comment field.
static struct crate *crate_alloc(FILE *f, int writable) {
  struct crate *c = (struct crate *)calloc(1, sizeof *c);
  if (c == NULL) return NULL;
  c->f = f;
  c->writable = writable;
  return c;
}

// "w+b" truncates any existing file. The handle starts writable with an empty directory.
struct crate *crate_create(const char *path, int *err) {
  if (path == NULL) return set_err(err, CRATE_ERR_ARG), (struct crate *)NULL;
  std::string native = trelmon::platform::native_path(path);
  FILE *f = trelmon::platform::open_file_stream(native, "w+b");
  if (f == NULL) return set_err(err, CRATE_ERR_OPEN), (struct crate *)NULL;
  struct crate *c = crate_alloc(f, 1);
  if (c == NULL) {
    fclose(f);
    return set_err(err, CRATE_ERR_OPEN), (struct crate *)NULL;
  }
  set_err(err, CRATE_OK);
  return c;
}

// Serves both fresh entries and directory reading. name needs no terminator: name_len bytes are
// copied and one is appended. A too-long name fails without changing c.
int crate_record(struct crate *c, const char *name, size_t name_len, uint32_t source_size,
                 uint32_t stored_size, uint32_t offset, uint32_t flags) {
  if (name_len > CRATE_NAME_MAX) return 0;
  if (c->count == c->cap) {
    // Capacity doubles from 16 (16, 32, 64...). If realloc fails, the old array stays valid and
    // count is unchanged.
    size_t cap = c->cap == 0 ? 16 : c->cap * 2;
    void *p = realloc(c->entries, cap * sizeof *c->entries);
    if (p == NULL) return 0;
    c->entries = (struct crate_entry *)p;
    c->cap = cap;
  }
  struct crate_entry *e = &c->entries[c->count++];
  memcpy(e->name, name, name_len);
  e->name[name_len] = '\0';
  e->name_len = (uint32_t)name_len;
  e->source_size = source_size;
  e->stored_size = stored_size;
  e->offset = offset;
  e->flags = flags;
  e->damaged = 0;
  return 1;
}

// CRC-16 (polynomial 0x1021, initial 0xFFFF) of an entry's record: name, sizes,
// offset and flags without the check bits. It finds every damage of up to three bits
// and every burst of up to 16.
static uint32_t record_check(const struct crate_entry *e) {
  // The 16 bytes follow the on-disk field order. The check and CHECKED bits are masked out of
  // flags, so the CRC computed before they are set equals one recomputed after.
  unsigned char fields[16];
  put_u32(fields, e->source_size);
  put_u32(fields + 4, e->stored_size);
  put_u32(fields + 8, e->offset);
  put_u32(fields + 12, e->flags & ~(CRATE_CHECK_MASK | CRATE_FLAG_CHECKED));
  uint32_t crc = 0xFFFF;
  auto feed = [&crc](const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      crc ^= (uint32_t)p[i] << 8;
      // The CRC shifts most significant bit first: when the top bit is set, the polynomial is
      // xored in after the shift. The following mask keeps crc to 16 bits.
      for (int bit = 0; bit < 8; bit++) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
      crc &= 0xFFFF;
    }
  };
  // The name goes in before the fields. Writer and reader both call this function, so they always
  // agree on that order.
  feed((const unsigned char *)e->name, e->name_len);
  feed(fields, sizeof fields);
  return crc;
}

// Computes the CRC after crate_record has copied everything, so it covers the stored name bytes.
// The 16-bit value shifted by 12 lands in bits 12 to 27, inside CRATE_CHECK_MASK.
int crate_record_new(struct crate *c, const char *name, size_t name_len, uint32_t source_size,
                     uint32_t stored_size, uint32_t offset, uint32_t flags) {
  if (!crate_record(c, name, name_len, source_size, stored_size, offset, flags)) return 0;
  struct crate_entry *e = &c->entries[c->count - 1];
  e->flags = (e->flags & ~CRATE_CHECK_MASK) | CRATE_FLAG_CHECKED |
             (record_check(e) << CRATE_CHECK_SHIFT);
  return 1;
}

// Single and batch addition run the same checks in the same order, so both report the same first
// error: ARG, then SEEK for a read-only archive, then TOO_LONG.
int crate_check_add(struct crate *c, const char *source, const char *name, int level, int *err) {
  if (c == NULL || source == NULL || name == NULL || level < 0 || level > 9)
    return set_err(err, CRATE_ERR_ARG), 0;
  if (!c->writable) return set_err(err, CRATE_ERR_SEEK), 0;
  if (strlen(name) > CRATE_NAME_MAX) return set_err(err, CRATE_ERR_TOO_LONG), 0;
  return 1;
}

int64_t crate_add(struct crate *c, const char *source, const char *name, uint32_t attributes,
                  int level, int *err) {
  if (!crate_check_add(c, source, name, level, err)) return -1;
  FILE *src = crate_open_source(source, err);
  if (src == NULL) return -1;
  int64_t result = -1;
  uint64_t in_bytes = 0;
  // Each addition seeks to c->offset, the end of the data area. On an opened archive this
  // overwrites the old directory, which crate_close writes again.
  if (fseeko(c->f, (off_t)c->offset, SEEK_SET) != 0) {
    set_err(err, CRATE_ERR_SEEK);
  } else if (crate_encode(src, c->f, level, &in_bytes, err)) {
    off_t end = ftello(c->f);
    // stored spans from offset to the new end. At level 0 it equals in_bytes; otherwise it is the
    // length of the bzip2 stream.
    uint64_t stored = end < 0 ? 0 : (uint64_t)end - c->offset;
    if (end < 0) {
      set_err(err, CRATE_ERR_SEEK);
    } else if ((uint64_t)end > UINT32_MAX) {
      set_err(err, CRATE_ERR_WRITE);  // offsets are 32 bits wide
    } else if (level == 0 && in_bytes == 0) {
      result = 0;  // an empty stored source adds nothing
      set_err(err, CRATE_OK);
    } else if (!crate_record_new(c, name, strlen(name), (uint32_t)in_bytes, (uint32_t)stored,
                             (uint32_t)c->offset,
                             (attributes & CRATE_ATTR_MASK) | (level == 0 ? CRATE_FLAG_STORED : 0))) {
      set_err(err, CRATE_ERR_WRITE);
    } else {
      // offset advances only after the record exists, so bytes from a failed addition lie past
      // offset and are overwritten later.
      c->offset += stored;
      result = (int64_t)stored;
      set_err(err, CRATE_OK);
    }
  }
  fclose(src);
  return result;
}

// Builds the whole tail in memory, then writes it at offset, truncates the file and syncs. The
// handle is freed on every path.
int crate_close(struct crate *c, int write, int *err) {
  if (c == NULL) return set_err(err, CRATE_ERR_ARG), 0;
  int code = CRATE_OK;
  if (c->writable && write) {
    // Example: one entry named "ab" and no comment give 4 + 0 + 4 + 4 + (4 + 2 + 16) = 34 bytes.
    // The trailer then holds 34: a 26-byte directory, a 4-byte comment field and 4.
    size_t size = 4 + c->comment_len + 4;
    // With no entries the count is left out, not written as 0. parse_directory recognizes this by
    // the comment length filling the whole region.
    if (c->count > 0) {
      size += 4;
      for (size_t i = 0; i < c->count; i++) size += 4 + c->entries[i].name_len + 16;
    }
    unsigned char *buf = (unsigned char *)malloc(size);
    if (buf == NULL || size > UINT32_MAX) {
      code = CRATE_ERR_WRITE;
    } else {
      unsigned char *p = buf;
      if (c->count > 0) {
        put_u32(p, (uint32_t)c->count), p += 4;
        for (size_t i = 0; i < c->count; i++) {
          const struct crate_entry *e = &c->entries[i];
          put_u32(p, e->name_len), p += 4;
          memcpy(p, e->name, e->name_len), p += e->name_len;
          put_u32(p, e->source_size), p += 4;
          put_u32(p, e->stored_size), p += 4;
          put_u32(p, e->offset), p += 4;
          put_u32(p, e->flags), p += 4;
        }
      }
      put_u32(p, c->comment_len), p += 4;
      memcpy(p, c->comment, c->comment_len), p += c->comment_len;
      // The trailer value is the total tail size; crate_open subtracts it from the file size to
      // find where the directory starts.
      put_u32(p, (uint32_t)size);
      // What an entry that failed half-way left behind the data area goes: the file
      // ends with the trailer.
      if (fseeko(c->f, (off_t)c->offset, SEEK_SET) != 0) code = CRATE_ERR_SEEK;
      else if (fwrite(buf, 1, size, c->f) != size || fflush(c->f) != 0) code = CRATE_ERR_WRITE;
      else if (!trelmon::platform::truncate_file_stream(c->f, (long long)(c->offset + size)))
        code = CRATE_ERR_WRITE;
      // A backup that is reported written is on the disk.
      else if (!trelmon::platform::sync_file_stream(c->f)) code = CRATE_ERR_WRITE;
    }
    free(buf);
  }
  // The fclose error counts only when writing was asked for and nothing failed before. So a
  // read-only close never reports a write error.
  if (fclose(c->f) != 0 && code == CRATE_OK && c->writable && write) code = CRATE_ERR_WRITE;
  free(c->entries);
  free(c);
  set_err(err, code);
  return code == CRATE_OK;
}

// Parses the directory region (directory and comment field, trailer excluded).
static int parse_directory(struct crate *c, const unsigned char *p, size_t len, uint64_t dir_start) {
  // Returns a CRATE code rather than setting err. Entries are appended to c as they are read; on
  // failure crate_open closes c and discards them.
  if (len < 4) return CRATE_ERR_DIRECTORY;
  uint32_t first = get_u32(p);
  size_t pos = 0;
  uint64_t data_end = 0;  // where the data of the entries read so far ends
  // If the first word plus its own 4 bytes spans the whole region, it is a comment length and
  // there is no directory. Example: a 9-byte region starting with 5 holds a 5-byte comment.
  if ((uint64_t)first + 4 != len) {
    // A directory: count, then its entries; the comment field follows.
    uint32_t count = first;
    pos = 4;
    // Each entry takes at least 20 bytes, and the comment field follows.
    if (count == 0 || len < 8 || count > (len - 8) / 20) return CRATE_ERR_DIRECTORY;
    for (uint32_t i = 0; i < count; i++) {
      if (len - pos < 4) return CRATE_ERR_DIRECTORY;
      uint32_t name_len = get_u32(p + pos);
      pos += 4;
      // Each subtraction comes after the bound that keeps it from wrapping. Together they ensure
      // the name and its 16 field bytes lie inside the region.
      if (name_len > len - pos || len - pos - name_len < 16) return CRATE_ERR_DIRECTORY;
      if (name_len > CRATE_NAME_MAX) return CRATE_ERR_TOO_LONG;
      const unsigned char *name = p + pos;
      pos += name_len;
      uint32_t source_size = get_u32(p + pos);
      uint32_t stored_size = get_u32(p + pos + 4);
      uint32_t offset = get_u32(p + pos + 8);
      uint32_t flags = get_u32(p + pos + 12);
      pos += 16;
      // The sum is taken in 64 bits, so offset plus size cannot wrap past dir_start.
      if ((uint64_t)offset + stored_size > dir_start) return CRATE_ERR_DIRECTORY;
      // Entries fill the data area back to back, in order: a directory read from the
      // wrong place, or with a damaged size, does not.
      if (offset != data_end) return CRATE_ERR_DIRECTORY;
      data_end += stored_size;
      if (!crate_record(c, (const char *)name, name_len, source_size, stored_size, offset, flags))
        return CRATE_ERR_READ;
      struct crate_entry *e = &c->entries[c->count - 1];
      // Entries without CRATE_FLAG_CHECKED are never marked damaged. Checked ones are compared
      // against a CRC recomputed from the copy just stored.
      e->damaged = (flags & CRATE_FLAG_CHECKED) != 0 &&
                   (flags & CRATE_CHECK_MASK) >> CRATE_CHECK_SHIFT != record_check(e);
    }
  }
  // With no entries data_end stays 0, so a region without a directory is accepted only when the
  // data area is empty.
  if (data_end != dir_start) return CRATE_ERR_DIRECTORY;
  if (len - pos < 4) return CRATE_ERR_DIRECTORY;
  uint32_t comment_len = get_u32(p + pos);
  pos += 4;
  // The comment must end exactly at the end of the region; anything left over or missing means the
  // region was misread.
  if (comment_len != len - pos) return CRATE_ERR_DIRECTORY;
  if (comment_len > CRATE_COMMENT_MAX) return CRATE_ERR_TOO_LONG;
  memcpy(c->comment, p + pos, comment_len);
  c->comment[comment_len] = '\0';
  c->comment_len = comment_len;
  return CRATE_OK;
}

// Reads the trailer from the last 4 bytes, then reads and parses the region it points to. offset
// is set to the directory start, so new additions overwrite the old directory.
struct crate *crate_open(const char *path, uint64_t size, int writable, int *err) {
  if (path == NULL) return set_err(err, CRATE_ERR_ARG), (struct crate *)NULL;
  std::string native = trelmon::platform::native_path(path);
  FILE *f = trelmon::platform::open_file_stream(native, writable ? "r+b" : "rb");
  if (f == NULL) return set_err(err, CRATE_ERR_OPEN), (struct crate *)NULL;
  int code = CRATE_OK;
  unsigned char *region = NULL;
  struct crate *c = crate_alloc(f, writable);
  if (c == NULL) {
    fclose(f);
    return set_err(err, CRATE_ERR_READ), (struct crate *)NULL;
  }
  unsigned char trailer[4];
  uint32_t t = 0;
  // A nonzero size is taken as the archive's end instead of the file's end.
  if (size == 0) {
    off_t end = fseeko(f, 0, SEEK_END) == 0 ? ftello(f) : -1;
    if (end < 0) {
      code = CRATE_ERR_SEEK;
      goto out;
    }
    size = (uint64_t)end;
  }
  // The smallest archive is 8 bytes: an empty comment field plus a trailer of 8.
  if (size < 8) {
    code = CRATE_ERR_DIRECTORY;
    goto out;
  }
  if (fseeko(f, (off_t)(size - 4), SEEK_SET) != 0) {
    code = CRATE_ERR_SEEK;
    goto out;
  }
  if (fread(trailer, 1, 4, f) != 4) {
    code = CRATE_ERR_READ;
    goto out;
  }
  t = get_u32(trailer);
  // The region holds at least the comment field and lies before the trailer.
  if (t < 8 || t > size || t - 4 > CRATE_DIRECTORY_MAX) {
    code = CRATE_ERR_DIRECTORY;
    goto out;
  }
  c->mark = size - t;
  region = (unsigned char *)malloc(t - 4);
  if (region == NULL) {
    code = CRATE_ERR_READ;
    goto out;
  }
  if (fseeko(f, (off_t)c->mark, SEEK_SET) != 0) {
    code = CRATE_ERR_SEEK;
    goto out;
  }
  if (fread(region, 1, t - 4, f) != t - 4) {
    code = CRATE_ERR_READ;
    goto out;
  }
  code = parse_directory(c, region, t - 4, c->mark);
  c->offset = c->mark;
out:
  free(region);
  if (code != CRATE_OK) {
    // Clearing writable makes crate_close skip writing a directory over the rejected file.
    c->writable = 0;
    crate_close(c, 0, NULL);
    return set_err(err, code), (struct crate *)NULL;
  }
  set_err(err, CRATE_OK);
  return c;
}

// Decoded bytes go to out as they arrive, so a failure can leave part of the entry in out.
// crate_restore writes to a temporary for this reason.
int crate_extract(struct crate *c, size_t index, FILE *out, int *err) {
  if (c == NULL || out == NULL || index >= c->count) return set_err(err, CRATE_ERR_ARG), 0;
  const struct crate_entry *e = &c->entries[index];
  if (e->damaged) return set_err(err, CRATE_ERR_ENTRY), 0;
  if (fseeko(c->f, (off_t)e->offset, SEEK_SET) != 0) return set_err(err, CRATE_ERR_SEEK), 0;
  unsigned char in[65536];
  char decoded[65536];
  uint64_t left = e->stored_size;  // stored bytes not read yet
  uint64_t written = 0;
  int code = CRATE_OK;
  if (e->flags & CRATE_FLAG_STORED) {
    // Stored data is the source unchanged, so unequal sizes mean the record is wrong, and nothing
    // is copied.
    if (e->stored_size != e->source_size) return set_err(err, CRATE_ERR_DATA), 0;
    while (left > 0 && code == CRATE_OK) {
      size_t want = left < sizeof in ? (size_t)left : sizeof in;
      if (fread(in, 1, want, c->f) != want) code = CRATE_ERR_READ;
      else if (fwrite(in, 1, want, out) != want) code = CRATE_ERR_WRITE;
      left -= want;
    }
    set_err(err, code);
    return code == CRATE_OK;
  }
  bz_stream s;
  memset(&s, 0, sizeof s);
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return set_err(err, CRATE_ERR_READ), 0;
  int rc = BZ_OK;
  while (code == CRATE_OK && rc != BZ_STREAM_END) {
    // New input is read only once bzip2 has used up the last chunk, and never more than left. So
    // decoding never reads into the next entry's data.
    if (s.avail_in == 0) {
      if (left == 0) {
        code = CRATE_ERR_DATA;  // the stream does not end within the entry
        break;
      }
      size_t want = left < sizeof in ? (size_t)left : sizeof in;
      if (fread(in, 1, want, c->f) != want) {
        code = CRATE_ERR_READ;
        break;
      }
      left -= want;
      s.next_in = (char *)in;
      s.avail_in = (unsigned)want;
    }
    s.next_out = decoded;
    s.avail_out = sizeof decoded;
    rc = BZ2_bzDecompress(&s);
    if (rc != BZ_OK && rc != BZ_STREAM_END) {
      code = CRATE_ERR_DATA;
      break;
    }
    size_t got = sizeof decoded - s.avail_out;
    // Checked before writing, so at most source_size bytes ever reach out.
    if (written + got > e->source_size) {
      code = CRATE_ERR_DATA;  // more than the source held
      break;
    }
    if (got > 0 && fwrite(decoded, 1, got, out) != got) code = CRATE_ERR_WRITE;
    written += got;
  }
  BZ2_bzDecompressEnd(&s);
  // Unread stored bytes, input bzip2 did not consume, or a shortfall against source_size all fail
  // the entry. Example: a 100-byte source whose stream ends after 90 bytes fails here.
  if (code == CRATE_OK && (left != 0 || s.avail_in != 0 || written != e->source_size))
    code = CRATE_ERR_DATA;
  set_err(err, code);
  return code == CRATE_OK;
}
