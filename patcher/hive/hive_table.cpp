// Pooled hash table: chains of never-rehashed pools growing by a factor of four.
#include "hive_table.h"

#include <stdlib.h>
#include <string.h>

// Each byte is sign-extended before the xor, so bytes from 0x80 upward also set the top 24 bits of
// the value they are xored into. The right rotation by 5 at the end undoes the last left rotation.
// Example "ab": 0x61; then 0x61 rotated left is 0xC20, and xoring 0x62 gives 0xC42; rotating right
// by 5 gives 0x10000062. The length is taken as given, so NUL bytes inside the key count.
uint32_t htab_hash(const char *key, size_t len) {
  uint32_t h = 0;
  for (size_t i = 0; i < len; i++) {
    uint32_t b = (uint32_t)(int32_t)(signed char)key[i];
    h = ((h << 5) | (h >> 27)) ^ b;
  }
  return (h >> 5) | (h << 27);
}

// Bucket of a hash in a pool. The rotate-xor hash leaves the low bits of names that
// differ only in a few digits nearly equal (with "lib%d.dll" in a branch of 100000
// children most entries fell into a few hundred buckets), so its result is mixed
// before the modulo; the bucket choice is invisible beyond speed.
static inline uint32_t bucket_of(uint32_t hash, uint32_t cap) {
  hash ^= hash >> 16;
  hash *= 0x85ebca6bu;
  hash ^= hash >> 13;
  hash *= 0xc2b2ae35u;
  hash ^= hash >> 16;
  // Masking works because a power of four is a power of two. Capacity 16 keeps the low 4 bits of
  // the mixed hash.
  return hash & (cap - 1);  // capacities are powers of four
}

// Threads every slot onto the free list in ascending order, so the first insertions into a fresh
// pool take slots 0, 1, 2 in turn. With cap 0 the loop does nothing and the free list starts at
// -1.
static void pool_reset(struct htab_pool *p) {
  p->used = 0;
  p->newest = -1;
  p->free_head = p->cap > 0 ? 0 : -1;
  for (uint32_t i = 0; i < p->cap; i++) {
    p->slots[i].used = 0;
    p->slots[i].chain = (i + 1 < p->cap) ? (int32_t)(i + 1) : -1;
    p->buckets[i] = -1;
  }
}

// pool_new and pool_release both size a pool here. The release size therefore matches the
// allocation only while t->copy_keys stays as it was when the pool was made.
static size_t pool_size(uint32_t cap, int copy_keys) {
  size_t size = sizeof(struct htab_pool) + (size_t)cap * sizeof(struct htab_slot) +
                (size_t)cap * sizeof(int32_t);
  if (copy_keys) size += (size_t)cap * HTAB_KEY_SLOT;
  return size;
}

// One allocation per pool: header, slots, buckets and (optionally) key slots.
static struct htab_pool *pool_new(struct htab *t, uint32_t cap) {
  // A failed allocation leaves the table unchanged. The slots, buckets and keys arrays are carved
  // from the bytes after the header, in that order.
  struct htab_pool *p = (struct htab_pool *)t->alloc(t->ctx, pool_size(cap, t->copy_keys));
  if (p == NULL) return NULL;
  p->cap = cap;
  p->slots = (struct htab_slot *)(p + 1);
  p->buckets = (int32_t *)(p->slots + cap);
  p->keys = t->copy_keys ? (char *)(p->buckets + cap) : NULL;
  p->next = NULL;
  pool_reset(p);
  return p;
}

static void pool_release(struct htab *t, struct htab_pool *p) {
  t->release(t->ctx, p, pool_size(p->cap, t->copy_keys));
}

static void *default_alloc(void *ctx, size_t size) {
  (void)ctx;
  return malloc(size);
}

static void default_release(void *ctx, void *p, size_t size) {
  (void)ctx;
  (void)size;
  free(p);
}

static void reset(struct htab *t) {
  // The head is embedded in the table and zeroed, so its arrays and next are NULL. With free_head
  // -1 it never takes an entry, and with used 0 find skips it. It serves only as the fixed start
  // of the chain.
  memset(&t->head, 0, sizeof(t->head));
  t->head.cap = 0;
  t->head.free_head = -1;
  t->head.newest = -1;
  t->last = &t->head;
  t->count = 0;
}

void htab_init(struct htab *t, int copy_keys) {
  reset(t);
  t->copy_keys = copy_keys ? 1 : 0;
  t->alloc = default_alloc;
  t->release = default_release;
  t->ctx = NULL;
}

void htab_set_allocator(struct htab *t, htab_alloc_fn alloc, htab_release_fn release, void *ctx) {
  t->alloc = alloc;
  t->release = release;
  t->ctx = ctx;
}

void htab_free(struct htab *t) {
  // Releases from head.next on, because the head is not separately allocated. Values and borrowed
  // keys are left to the caller.
  struct htab_pool *p = t->head.next;
  while (p != NULL) {
    struct htab_pool *next = p->next;
    pool_release(t, p);
    p = next;
  }
  reset(t);
}

int htab_find_hashed(const struct htab *t, const char *key, size_t len, uint32_t hash,
                     struct htab_pos *pos) {
  // Pools are searched in chain order, and inside a bucket the newest entry of that pool comes
  // first. The stored hash and length are compared before any bytes.
  for (struct htab_pool *p = t->head.next; p != NULL; p = p->next) {
    if (p->used == 0) continue;
    int32_t i = p->buckets[bucket_of(hash, p->cap)];
    while (i >= 0) {
      const struct htab_slot *s = &p->slots[i];
      if (s->hash == hash && s->len == len && memcmp(s->key, key, len) == 0) {
        if (pos != NULL) {
          pos->pool = p;
          pos->slot = i;
        }
        return 1;
      }
      i = s->chain;
    }
  }
  return 0;
}

int htab_find(const struct htab *t, const char *key, size_t len, struct htab_pos *pos) {
  return htab_find_hashed(t, key, len, htab_hash(key, len), pos);
}

int htab_insert_hashed(struct htab *t, const char *key, size_t len, uint32_t hash, void *value,
                       struct htab_pos *pos) {
  if (len > UINT32_MAX) return 0;
  // A copied key needs len + 1 bytes in its slot for the NUL. With 256-byte slots, 255 bytes are
  // accepted and 256 are refused.
  if (t->copy_keys && len >= HTAB_KEY_SLOT) return 0;
  // First fit: the earliest pool with a free slot takes the entry. Holes left by removals in
  // earlier pools are therefore filled before later pools or a new pool.
  struct htab_pool *p = &t->head;
  while (p != NULL && p->free_head < 0) p = p->next;
  if (p == NULL) {
    // Each new pool has four times the capacity of the last: 1 after the empty head, then 4, 16,
    // 64. The check below refuses the growth, before anything is allocated, once the last capacity
    // exceeds UINT32_MAX >> 3.
    uint32_t cap = t->last->cap == 0 ? 1 : t->last->cap * 4;
    if (t->last->cap > (UINT32_MAX >> 3)) return 0;
    p = pool_new(t, cap);
    if (p == NULL) return 0;
    t->last->next = p;
    t->last = p;
  }
  int32_t i = p->free_head;
  struct htab_slot *s = &p->slots[i];
  p->free_head = s->chain;
  if (p->keys != NULL) {
    char *copy = p->keys + (size_t)i * HTAB_KEY_SLOT;
    memcpy(copy, key, len);
    copy[len] = '\0';
    s->key = copy;
  } else {
    s->key = key;
  }
  s->len = (uint32_t)len;
  s->hash = hash;
  s->value = value;
  s->used = 1;
  // The slot becomes the head of its bucket chain and of the pool's insertion list. Nothing checks
  // for an existing equal key, so callers look it up first.
  int32_t *bucket = &p->buckets[bucket_of(hash, p->cap)];
  s->chain = *bucket;
  *bucket = i;
  s->newer = -1;
  s->older = p->newest;
  if (p->newest >= 0) p->slots[p->newest].newer = i;
  p->newest = i;
  p->used++;
  t->count++;
  if (pos != NULL) {
    pos->pool = p;
    pos->slot = i;
  }
  return 1;
}

int htab_insert(struct htab *t, const char *key, size_t len, void *value, struct htab_pos *pos) {
  return htab_insert_hashed(t, key, len, htab_hash(key, len), value, pos);
}

void htab_remove(struct htab *t, struct htab_pos pos) {
  struct htab_pool *p = pos.pool;
  int32_t i = pos.slot;
  struct htab_slot *s = &p->slots[i];
  // A slot that is already free is left alone, so removing the same position twice changes nothing
  // while its pool still exists.
  if (!s->used) return;
  int32_t *link = &p->buckets[bucket_of(s->hash, p->cap)];
  while (*link >= 0 && *link != i) link = &p->slots[*link].chain;
  if (*link == i) *link = s->chain;
  if (s->newer >= 0) p->slots[s->newer].older = s->older;
  else p->newest = s->older;
  if (s->older >= 0) p->slots[s->older].newer = s->newer;
  s->used = 0;
  s->key = NULL;
  s->value = NULL;
  // The freed slot goes to the head of the free list, so the next insertion into this pool reuses
  // it first.
  s->chain = p->free_head;
  p->free_head = i;
  p->used--;
  t->count--;
  // Any pool but the head that becomes empty is unlinked and released, even one in the middle of
  // the chain. Positions into it no longer refer to the table. If it was the last pool, last steps
  // back, so growth restarts from the previous capacity. Example: with pools of 1, 4 and 16,
  // emptying the 16 makes the next new pool 16 again.
  if (p->used == 0 && p != &t->head) {
    struct htab_pool *prev = &t->head;
    while (prev->next != p) prev = prev->next;
    prev->next = p->next;
    if (t->last == p) t->last = prev;
    pool_release(t, p);
  }
}

void htab_iter_start(const struct htab *t, struct htab_iter *it) {
  // Starts at the empty head, whose newest is -1, so the first call moves straight on to the first
  // allocated pool.
  it->pool = (struct htab_pool *)&t->head;
  it->slot = t->head.newest;
}

int htab_iter_next(struct htab_iter *it, struct htab_pos *pos) {
  while (it->pool != NULL) {
    if (it->slot >= 0) {
      pos->pool = it->pool;
      pos->slot = it->slot;
      // The older link is read before returning, so the next call continues from there. A pool's
      // list ending at -1 moves the iterator to the next pool's newest slot.
      it->slot = it->pool->slots[it->slot].older;
      return 1;
    }
    it->pool = it->pool->next;
    if (it->pool != NULL) it->slot = it->pool->newest;
  }
  return 0;
}
