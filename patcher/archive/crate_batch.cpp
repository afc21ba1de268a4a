// Cratekit batch addition: entries are encoded on worker threads into memory and
// written to the archive in order by the calling thread.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "crate_internal.h"

namespace {

struct Job {
  char *data = nullptr;   // encoded bytes (open_memstream buffer)
  size_t len = 0;         // encoded length
  uint64_t in_bytes = 0;  // source bytes read
  int err = CRATE_OK;     // CRATE_OK when data holds the entry
  bool ready = false;     // set by the worker under the batch mutex
};

struct Batch {
  const crate_source *sources;
  size_t n;
  int level;
  size_t window;          // entries encoded ahead of the writer at most
  std::mutex mu;          // guards next, written, stop and every Job::ready
  std::condition_variable cv;
  size_t next = 0;        // next entry a worker takes
  size_t written = 0;     // entries the writer has finished with
  bool stop = false;      // the writer stopped: take no more entries
  std::vector<Job> jobs;
};

void encode(const Batch &b, size_t i, Job &job) {
  int err = CRATE_OK;
  if (b.sources[i].path == nullptr) {
    job.err = CRATE_ERR_ARG;
    return;
  }
  FILE *src = crate_open_source(b.sources[i].path, &err);
  if (src == nullptr) {
    job.err = err;
    return;
  }
  FILE *mem = open_memstream(&job.data, &job.len);
  if (mem == nullptr) {
    fclose(src);
    job.err = CRATE_ERR_WRITE;
    return;
  }
  if (!crate_encode(src, mem, b.level, &job.in_bytes, &err)) job.err = err;
  if (fclose(mem) != 0 && job.err == CRATE_OK) job.err = CRATE_ERR_WRITE;
  fclose(src);
}

void worker(Batch *b) {
  std::unique_lock<std::mutex> lock(b->mu);
  for (;;) {
    b->cv.wait(lock, [b] { return b->stop || b->next >= b->n || b->next < b->written + b->window; });
    if (b->stop || b->next >= b->n) return;
    size_t i = b->next++;
    lock.unlock();
    Job job;
    encode(*b, i, job);
    lock.lock();
    b->jobs[i].data = job.data;
    b->jobs[i].len = job.len;
    b->jobs[i].in_bytes = job.in_bytes;
    b->jobs[i].err = job.err;
    b->jobs[i].ready = true;
    b->cv.notify_all();
  }
}

// Writes one encoded entry at the end of the data area; the stored size or -1.
int64_t write_entry(crate *c, const crate_source &s, const Job &job, uint32_t flags, int level,
                    int *err) {
  if (level == 0 && job.in_bytes == 0) return 0;
  if (c->offset + job.len > UINT32_MAX) return *err = CRATE_ERR_WRITE, -1;
  if (fseeko(c->f, (off_t)c->offset, SEEK_SET) != 0) return *err = CRATE_ERR_SEEK, -1;
  if (job.len > 0 && fwrite(job.data, 1, job.len, c->f) != job.len) return *err = CRATE_ERR_WRITE, -1;
  if (!crate_record_new(c, s.name, strlen(s.name), (uint32_t)job.in_bytes, (uint32_t)job.len,
                    (uint32_t)c->offset, flags))
    return *err = CRATE_ERR_WRITE, -1;
  c->offset += job.len;
  return (int64_t)job.len;
}

}  // namespace

int crate_batch_threads(void) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : n > 4 ? 4 : (int)n;
}

size_t crate_add_batch(struct crate *c, const struct crate_source *sources, size_t n,
                       uint32_t attributes, int level, int threads, crate_done_fn done,
                       void *ctx) {
  size_t added = 0;
  if (threads <= 1 || n <= 1 || c == nullptr || !c->writable || level < 0 || level > 9) {
    for (size_t i = 0; i < n; i++) {
      int err = CRATE_OK;
      int64_t stored = crate_add(c, sources[i].path, sources[i].name, attributes, level, &err);
      if (stored >= 0) added++;
      if (done != nullptr && !done(ctx, i, stored, err)) break;
    }
    return added;
  }
  Batch b;
  b.sources = sources;
  b.n = n;
  b.level = level;
  b.window = (size_t)threads * 2;
  b.jobs.resize(n);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) pool.emplace_back(worker, &b);
  uint32_t flags = (attributes & CRATE_ATTR_MASK) | (level == 0 ? CRATE_FLAG_STORED : 0);
  for (size_t i = 0; i < n; i++) {
    int err = CRATE_OK;
    int64_t stored = -1;
    // Arguments are checked here, in order, exactly as crate_add checks them.
    bool valid = crate_check_add(c, sources[i].path, sources[i].name, level, &err) != 0;
    {
      std::unique_lock<std::mutex> lock(b.mu);
      b.cv.wait(lock, [&b, i] { return b.jobs[i].ready; });
    }
    Job &job = b.jobs[i];
    if (valid) {
      if (job.err != CRATE_OK) err = job.err;
      else stored = write_entry(c, sources[i], job, flags, level, &err);
    }
    free(job.data);
    job.data = nullptr;
    if (stored >= 0) {
      added++;
      err = CRATE_OK;
    }
    bool go_on = done == nullptr || done(ctx, i, stored, err);
    {
      std::lock_guard<std::mutex> lock(b.mu);
      b.written = i + 1;
      if (!go_on) b.stop = true;
    }
    b.cv.notify_all();
    if (!go_on) break;
  }
  for (auto &t : pool) t.join();
  for (auto &job : b.jobs) free(job.data);
  return added;
}
