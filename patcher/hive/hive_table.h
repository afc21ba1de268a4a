// Pooled hash table that holds the children of a hive branch (and the backup file set).
//
// A table is a chain of pools of capacity 0, 1, 4, 16, ...; a pool is never rehashed.
// Each pool keeps its free slots on a free list and its used slots on an insertion
// list, newest first. Enumeration visits the pools in chain order and, inside each
// pool, the entries from newest to oldest.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Longest key, in bytes, accepted by a table that copies its keys (the slot keeps
// a terminating NUL after it).
#define HTAB_KEY_SLOT 256

struct htab_pool;

struct htab_slot {
  const char *key;   // key bytes: borrowed from the caller, or the pool's own copy
  uint32_t len;      // key length in bytes
  uint32_t hash;     // full hash of the key, to skip most byte comparisons
  int32_t chain;     // next slot of the same bucket, or next free slot; -1 ends
  int32_t newer;     // insertion list: the next newer used slot, -1 at the head
  int32_t older;     // insertion list: the next older used slot, -1 at the tail
  uint8_t used;      // 1 while the slot holds an entry
  void *value;       // one word per key, owned by the caller
};

struct htab_pool {
  uint32_t cap;            // number of slots and of buckets (a power of 4, or 0)
  uint32_t used;           // slots in use
  int32_t free_head;       // first free slot, -1 when full
  int32_t newest;          // head of the insertion list, -1 when empty
  struct htab_slot *slots; // cap slots
  int32_t *buckets;        // cap bucket heads, -1 for an empty bucket
  char *keys;              // cap key slots of HTAB_KEY_SLOT bytes, or NULL
  struct htab_pool *next;  // next pool in the chain
};

typedef void *(*htab_alloc_fn)(void *ctx, size_t size);
typedef void (*htab_release_fn)(void *ctx, void *p, size_t size);

struct htab {
  struct htab_pool head;   // the first pool, of capacity 0, never released
  struct htab_pool *last;  // last pool of the chain
  size_t count;            // entries in the table
  int copy_keys;           // 1: keys are copied into fixed slots of the pools
  htab_alloc_fn alloc;     // where pools come from (malloc by default)
  htab_release_fn release; // and where they go back
  void *ctx;               // first argument of alloc and release
};

// Position of an entry: a pool and a slot index in it.
struct htab_pos {
  struct htab_pool *pool;
  int32_t slot;
};

// Iterator over the entries in enumeration order.
struct htab_iter {
  struct htab_pool *pool;  // pool being visited
  int32_t slot;            // next slot to return, -1 to move to the next pool
};

// The bucket hash: rotate left by 5 and xor each byte (sign-extended), then rotate
// right by 5.
uint32_t htab_hash(const char *key, size_t len);

// Prepares an empty table; copy_keys 1 makes the table keep its own copy of each key
// (keys longer than HTAB_KEY_SLOT - 1 bytes are then refused).
void htab_init(struct htab *t, int copy_keys);
// Takes the pools from another allocator; call before the first insertion.
void htab_set_allocator(struct htab *t, htab_alloc_fn alloc, htab_release_fn release, void *ctx);
// Releases every pool (not the values); the table is empty afterwards.
void htab_free(struct htab *t);

// Finds a key; 1 and *pos filled when present, else 0.
int htab_find(const struct htab *t, const char *key, size_t len, struct htab_pos *pos);
// Same, with the hash already computed.
int htab_find_hashed(const struct htab *t, const char *key, size_t len, uint32_t hash,
                     struct htab_pos *pos);
// Inserts a key that is not present yet; 1 on success, 0 when memory runs out or a
// copied key is too long. The key must outlive the entry unless keys are copied.
int htab_insert(struct htab *t, const char *key, size_t len, void *value, struct htab_pos *pos);
int htab_insert_hashed(struct htab *t, const char *key, size_t len, uint32_t hash, void *value,
                       struct htab_pos *pos);
// Removes the entry at pos (as returned by find or insert).
void htab_remove(struct htab *t, struct htab_pos pos);

static inline void *htab_value(struct htab_pos pos) { return pos.pool->slots[pos.slot].value; }
static inline void htab_set_value(struct htab_pos pos, void *v) { pos.pool->slots[pos.slot].value = v; }
static inline const char *htab_key(struct htab_pos pos) { return pos.pool->slots[pos.slot].key; }

// Enumeration: start, then call next until it returns 0.
void htab_iter_start(const struct htab *t, struct htab_iter *it);
int htab_iter_next(struct htab_iter *it, struct htab_pos *pos);
