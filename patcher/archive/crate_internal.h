// Cratekit internals shared by the single and the batch addition.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include "cratekit.h"

// Opens a source file for reading; NULL and *err 71 (permission) or 66 otherwise.
FILE *crate_open_source(const char *path, int *err);
// Copies (level 0) or compresses (1 to 9) src into out in CRATE_PIECE pieces; the
// source bytes read go to *in_bytes. 1, or 0 and *err set.
int crate_encode(FILE *src, FILE *out, int level, uint64_t *in_bytes, int *err);
// Appends an entry to the in-memory directory; 0 when memory runs out or the name
// is too long.
int crate_record(struct crate *c, const char *name, size_t name_len, uint32_t source_size,
                 uint32_t stored_size, uint32_t offset, uint32_t flags);
// crate_record for an entry just written: its flags get the record's check.
int crate_record_new(struct crate *c, const char *name, size_t name_len, uint32_t source_size,
                     uint32_t stored_size, uint32_t offset, uint32_t flags);
// Checks the arguments of an addition; 1, or 0 and *err set.
int crate_check_add(struct crate *c, const char *source, const char *name, int level, int *err);
