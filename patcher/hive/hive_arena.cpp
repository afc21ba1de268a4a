// Arena allocator of the hive.
#include "hive_arena.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

// Under AddressSanitizer every chunk is its own allocation, so that overruns and
// uses after release are still caught.
#if defined(__SANITIZE_ADDRESS__)
#define ARENA_ALL_BIG 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARENA_ALL_BIG 1
#endif
#endif
#ifndef ARENA_ALL_BIG
#define ARENA_ALL_BIG 0
#endif

// Blocks are linked through their first word.
#define BLOCK_HEADER 16

// Released blocks of every arena of the process, for reuse.
static std::mutex cache_lock;
// Released blocks form a stack linked through each block's first word; the most recently released
// block is reused first.
static void *cache_head;       // guarded by cache_lock
static size_t cache_bytes;     // guarded by cache_lock

static void *block_get(void) {
  {
    // Only the pop happens under the lock; a miss falls through to malloc after the lock is
    // dropped.
    std::lock_guard<std::mutex> hold(cache_lock);
    if (cache_head != NULL) {
      void *b = cache_head;
      cache_head = *(void **)b;
      cache_bytes -= ARENA_BLOCK;
      return b;
    }
  }
  return malloc(ARENA_BLOCK);
}

static void block_put(void *b) {
  {
    std::lock_guard<std::mutex> hold(cache_lock);
    // The cache is shared by every arena of the process and stops growing at ARENA_CACHE_MAX,
    // which is 4096 blocks of 64 KiB; blocks beyond that go back to malloc.
    if (cache_bytes + ARENA_BLOCK <= ARENA_CACHE_MAX) {
      *(void **)b = cache_head;
      cache_head = b;
      cache_bytes += ARENA_BLOCK;
      return;
    }
  }
  free(b);
}

void arena_init(struct arena *a) {
  memset(a, 0, sizeof(*a));
  // The sentinel points to itself when the list is empty, so linking and unlinking never test for
  // NULL.
  a->big.prev = &a->big;
  a->big.next = &a->big;
}

void arena_destroy(struct arena *a) {
  void *b = a->blocks;
  while (b != NULL) {
    void *next = *(void **)b;
    block_put(b);
    b = next;
  }
  struct arena_big *g = a->big.next;
  while (g != &a->big) {
    struct arena_big *next = g->next;
    free(g);
    g = next;
  }
  // Re-initialising clears the free lists, which still point into blocks just handed to the cache,
  // and leaves the arena ready for reuse.
  arena_init(a);
}

static void *big_alloc(struct arena *a, size_t size) {
  if (size > SIZE_MAX - sizeof(struct arena_big)) return NULL;
  struct arena_big *g = (struct arena_big *)malloc(sizeof(*g) + size);
  if (g == NULL) return NULL;
  g->size = size;
  g->next = a->big.next;
  g->prev = &a->big;
  a->big.next->prev = g;
  a->big.next = g;
  return g + 1;
}

void *arena_alloc(struct arena *a, size_t size) {
  if (size == 0) size = 1;
  if (ARENA_ALL_BIG || size > ARENA_SMALL_MAX) return big_alloc(a, size);
  // Sizes round up to a multiple of 16; for example, 40 bytes gives class 3 and a 48-byte chunk.
  size_t cls = (size + 15) / 16;
  size_t rounded = cls * 16;
  void *p = a->free_lists[cls];
  if (p != NULL) {
    a->free_lists[cls] = *(void **)p;
    return p;
  }
  // Any unused tail of the current block is abandoned; the first BLOCK_HEADER bytes of each new
  // block hold the link to the previous block.
  if (a->left < rounded) {
    char *block = (char *)block_get();
    if (block == NULL) return NULL;
    *(void **)block = a->blocks;
    a->blocks = block;
    a->cur = block + BLOCK_HEADER;
    a->left = ARENA_BLOCK - BLOCK_HEADER;
  }
  p = a->cur;
  a->cur += rounded;
  a->left -= rounded;
  return p;
}

void arena_release(struct arena *a, void *p, size_t size) {
  if (p == NULL) return;
  if (size == 0) size = 1;
  if (ARENA_ALL_BIG || size > ARENA_SMALL_MAX) {
    struct arena_big *g = (struct arena_big *)p - 1;
    g->prev->next = g->next;
    g->next->prev = g->prev;
    free(g);
    return;
  }
  // This is the same class formula as arena_alloc, so the size passed here must match the
  // allocation.
  size_t cls = (size + 15) / 16;
  *(void **)p = a->free_lists[cls];
  a->free_lists[cls] = p;
}
