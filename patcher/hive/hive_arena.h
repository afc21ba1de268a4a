// Arena for the many small allocations of a hive: size classes of 16 bytes carved
// from blocks, with a free list per class; bigger requests go to malloc. The whole
// arena is released at once. Released blocks are kept (up to ARENA_CACHE_MAX) for
// the next tree of the process: faulting fresh memory in page by page costs more
// than reading the file a tree comes from.
#pragma once
#include <stddef.h>

#define ARENA_SMALL_MAX 2048       // largest request served from blocks
#define ARENA_BLOCK (64 * 1024)              // size of one block
#define ARENA_CACHE_MAX (256u * 1024 * 1024)  // released blocks kept for reuse, in bytes
#define ARENA_CLASSES (ARENA_SMALL_MAX / 16 + 1)

struct arena_big {
  struct arena_big *prev;  // doubly linked list of the large allocations
  struct arena_big *next;
  size_t size;             // bytes requested
  size_t pad;              // keeps the payload 16-byte aligned
};

struct arena {
  char *cur;                         // free space in the current block
  size_t left;                       // bytes left at cur
  void *blocks;                      // blocks, linked through their first word
  void *free_lists[ARENA_CLASSES];   // released small chunks, per size class
  struct arena_big big;              // sentinel of the large allocations
};

void arena_init(struct arena *a);
// Releases every block and large allocation.
void arena_destroy(struct arena *a);
// size bytes, 16-byte aligned; NULL when memory runs out.
void *arena_alloc(struct arena *a, size_t size);
// Gives back a chunk; size must be the size it was allocated with.
void arena_release(struct arena *a, void *p, size_t size);
