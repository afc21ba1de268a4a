// mtcompat_bench: the thread library (loaded locally and called through bound
// pointers, as the plug-in calls it) against the C library's threads in the same run.
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mtcompat/mtcompat.h"

namespace {

using Clock = std::chrono::steady_clock;

double now_ns() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 Clock::now().time_since_epoch()).count());
}

// Takes its own copy, since it sorts it; for an even count it picks the upper middle (4 values
// give index 2), and an empty list gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The operations both sides are measured with, through function pointers each.
struct Ops {
  const char* name;
  void* (*make_mutex)();
  void* (*make_cond)();
  int (*lock)(void*);
  int (*unlock)(void*);
  int (*wait)(void*, void*);
  int (*signal)(void*);
  // Starts fn(arg) on a thread of this side; join() waits for it.
  void* (*spawn)(void* (*fn)(void*), void* arg);
  void (*join)(void*);
};

// ---- The C library: error-checking mutex, default condition, its own threads ----
void* c_make_mutex() {
  // Error-checking type, so the C library pays for the same owner checks as the thread library's
  // mutex, which is made with its error-checking default.
  auto* m = new pthread_mutex_t;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  return m;
}
void* c_make_cond() {
  auto* c = new pthread_cond_t;
  pthread_cond_init(c, nullptr);
  return c;
}
// Read through volatile pointers, so the compiler cannot inline or see through
// pthread_mutex_lock/unlock, and each call stays indirect, as calls through the thread library's
// bound pointers are.
int (*volatile c_lock_fn)(pthread_mutex_t*) = pthread_mutex_lock;
int (*volatile c_unlock_fn)(pthread_mutex_t*) = pthread_mutex_unlock;
int c_lock(void* m) { return c_lock_fn(static_cast<pthread_mutex_t*>(m)); }
int c_unlock(void* m) { return c_unlock_fn(static_cast<pthread_mutex_t*>(m)); }
int c_wait(void* c, void* m) {
  return pthread_cond_wait(static_cast<pthread_cond_t*>(c), static_cast<pthread_mutex_t*>(m));
}
int c_signal(void* c) { return pthread_cond_signal(static_cast<pthread_cond_t*>(c)); }
// The handle is heap-allocated here and freed by c_join, so each spawn must be joined exactly
// once.
void* c_spawn(void* (*fn)(void*), void* arg) {
  auto* t = new pthread_t;
  pthread_create(t, nullptr, fn, arg);
  return t;
}
void c_join(void* t) {
  pthread_join(*static_cast<pthread_t*>(t), nullptr);
  delete static_cast<pthread_t*>(t);
}

// ---- The thread library ---------------------------------------------------------
// Every export, bound by name from the library's own list.
struct Bound {
// For each entry of MTC_FUNCTIONS, a pointer named after the export; it stays null until main
// binds it, so no m_ function may run before that.
#define BOUND_MEMBER(name, result, parameters, arguments, internal) mtc_##name##_fn name = nullptr;
  MTC_FUNCTIONS(BOUND_MEMBER)
#undef BOUND_MEMBER
} lib;

void* m_make_mutex() {
  auto* m = new mtc_mutex_t;
  lib.pthread_mutex_init(m, nullptr);  // error-checking, the default
  return m;
}
void* m_make_cond() {
  auto* c = new mtc_cond_t;
  lib.pthread_cond_init(c, nullptr);
  return c;
}
int m_lock(void* m) { return lib.pthread_mutex_lock(static_cast<mtc_mutex_t*>(m)); }
int m_unlock(void* m) { return lib.pthread_mutex_unlock(static_cast<mtc_mutex_t*>(m)); }
int m_wait(void* c, void* m) { return lib.pthread_cond_wait(static_cast<mtc_cond_t*>(c), static_cast<mtc_mutex_t*>(m)); }
int m_signal(void* c) { return lib.pthread_cond_signal(static_cast<mtc_cond_t*>(c)); }
void* m_spawn(void* (*fn)(void*), void* arg) {
  auto* t = new mtc_thread_t;
  lib.pthread_create(t, nullptr, fn, arg);
  return t;
}
void m_join(void* t) {
  lib.pthread_join(*static_cast<mtc_thread_t*>(t), nullptr);
  delete static_cast<mtc_thread_t*>(t);
}

// ---- Measurements ---------------------------------------------------------------

// ns per uncontended lock+unlock pair (median of runs).
double uncontended(const Ops& ops, long pairs) {
  // One mutex serves all 7 runs, and the median is the 4th-fastest run (index 3 after sorting),
  // which keeps one disturbed run from moving the figure.
  void* m = ops.make_mutex();
  std::vector<double> runs;
  for (int r = 0; r < 7; ++r) {
    double start = now_ns();
    for (long i = 0; i < pairs; ++i) {
      ops.lock(m);
      ops.unlock(m);
    }
    runs.push_back((now_ns() - start) / static_cast<double>(pairs));
  }
  return median(runs);
}

// turn says whose move it is (0 or 1); cond[i] is the condition side i waits on; turn is read and
// written only with mutex held.
struct PingPong {
  const Ops* ops;
  void* mutex;
  void* cond[2];
  int turn;
  long rounds;
};

// Each side holds the mutex except inside wait. Checking turn, not just waking, covers spurious
// wake-ups and a signal sent before this side waits. Each side hands over rounds times, so one
// round is two hand-overs.
void* ping_pong_side(void* argument, int me) {
  auto* p = static_cast<PingPong*>(argument);
  const Ops& ops = *p->ops;
  ops.lock(p->mutex);
  for (long i = 0; i < p->rounds; ++i) {
    while (p->turn != me) ops.wait(p->cond[me], p->mutex);
    p->turn = 1 - me;
    ops.signal(p->cond[1 - me]);
  }
  ops.unlock(p->mutex);
  return nullptr;
}
void* ping(void* a) { return ping_pong_side(a, 0); }
void* pong(void* a) { return ping_pong_side(a, 1); }

// ns per round trip (two hand-overs through the condition variables).
double ping_pong(const Ops& ops, long rounds) {
  std::vector<double> runs;
  for (int r = 0; r < 5; ++r) {
    // A fresh mutex and conditions each run; turn 0 lets ping go first.
    PingPong p{&ops, ops.make_mutex(), {ops.make_cond(), ops.make_cond()}, 0, rounds};
    double start = now_ns();
    // The timed span includes creating and joining both threads.
    void* a = ops.spawn(ping, &p);
    void* b = ops.spawn(pong, &p);
    ops.join(a);
    ops.join(b);
    runs.push_back((now_ns() - start) / static_cast<double>(rounds));
  }
  return median(runs);
}

// counter is incremented only while mutex is held, so it ends at exactly 2 * pairs if the lock
// excludes.
struct Contended {
  const Ops* ops;
  void* mutex;
  long pairs;
  long counter;
};

void* contend(void* argument) {
  auto* c = static_cast<Contended*>(argument);
  for (long i = 0; i < c->pairs; ++i) {
    c->ops->lock(c->mutex);
    ++c->counter;
    c->ops->unlock(c->mutex);
  }
  return nullptr;
}

// Total lock+unlock pairs per second of two threads sharing one mutex.
double contended(const Ops& ops, long pairs, bool* exact) {
  std::vector<double> runs;
  *exact = true;
  for (int r = 0; r < 5; ++r) {
    Contended c{&ops, ops.make_mutex(), pairs, 0};
    double start = now_ns();
    void* a = ops.spawn(contend, &c);
    void* b = ops.spawn(contend, &c);
    ops.join(a);
    ops.join(b);
    double seconds = (now_ns() - start) / 1e9;
    // Both threads' pairs over the elapsed time: 2,000,000 pairs each in 0.5 s gives 8,000,000
    // pairs/s.
    runs.push_back(2.0 * static_cast<double>(pairs) / seconds);
    *exact = *exact && c.counter == 2 * pairs;
  }
  return median(runs);
}

// Hand-off time: the holder stamps the clock and unlocks while the other thread is
// queued (mtcompat: seen in the queue; C library: announced, then a pause so it has
// reached its wait); the waiter stamps when its lock returns.
struct Handoff {
  // step drives the rounds: the holder sets 2i+1 once it has the lock, the waiter sets 2i+2 after
  // it has had it; samples is written only by the waiter and read after both are joined.
  const Ops* ops;
  void* mutex;
  std::atomic<int> step{0};
  std::atomic<double> unlocked_at{0};
  std::vector<double> samples;
  int rounds;
  bool mtc;
  int pause_us;
};

// Takes the mutex's internal spin bit by OR-ing in 1 until the old word had it clear, reads
// whether any waiter is linked, then releases by storing that old word back.
bool queued(mtc_mutex_t* m) {
  int32_t word;
  while (((word = __atomic_fetch_or(&m->spin, 1, __ATOMIC_ACQUIRE)) & 1) != 0) {
  }
  bool any = m->first_waiter != nullptr;
  __atomic_store_n(&m->spin, word, __ATOMIC_RELEASE);
  return any;
}

void* handoff_waiter(void* argument) {
  auto* h = static_cast<Handoff*>(argument);
  for (int i = 0; i < h->rounds; ++i) {
    // Busy-waits rather than yielding, so the waiter reaches its lock call as soon as the holder
    // marks the round.
    while (h->step.load() != 2 * i + 1) {
    }
    h->ops->lock(h->mutex);  // blocks: the holder has it
    double got = now_ns();
    // The wake-up latency: both stamps come from the same steady clock, the holder's taken just
    // before it unlocks.
    h->samples.push_back(got - h->unlocked_at.load());
    h->ops->unlock(h->mutex);
    h->step.store(2 * i + 2);
  }
  return nullptr;
}

void* handoff_holder(void* argument) {
  auto* h = static_cast<Handoff*>(argument);
  for (int i = 0; i < h->rounds; ++i) {
    h->ops->lock(h->mutex);
    h->step.store(2 * i + 1);
    // Only the thread library lets the holder see the waiter in the mutex's queue; the C library
    // gets the fixed pause instead.
    if (h->mtc) {
      while (!queued(static_cast<mtc_mutex_t*>(h->mutex))) {
      }
    }
    if (h->pause_us > 0 || !h->mtc) {
      // pause_us when given, otherwise 20 us for the C library; with pause 0 the thread library
      // unlocks at once, while the waiter may still be spinning. 500 gives 500,000 ns.
      double until = now_ns() + 1000.0 * (h->pause_us > 0 ? h->pause_us : 20);
      while (now_ns() < until) {
      }
    }
    h->unlocked_at.store(now_ns());
    h->ops->unlock(h->mutex);
    // Waits for the waiter to finish the round, so the next lock cannot be taken before the waiter
    // has released.
    while (h->step.load() != 2 * i + 2) {
    }
  }
  return nullptr;
}

double handoff(const Ops& ops, bool is_mtc, int pause_us, int rounds) {
  Handoff h;
  h.ops = &ops;
  h.mutex = ops.make_mutex();
  h.rounds = rounds;
  h.mtc = is_mtc;
  h.pause_us = pause_us;
  h.samples.reserve(rounds);
  void* w = ops.spawn(handoff_waiter, &h);
  void* o = ops.spawn(handoff_holder, &h);
  ops.join(o);
  ops.join(w);
  return median(h.samples);
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = getenv("TRELMON_BUILD_DIR");
  std::string path = std::string(dir != nullptr ? dir : ".") + "/lib/libmtcompat.so";
  // RTLD_LOCAL keeps the library's pthread-named exports out of the global namespace, so the C
  // library's functions stay what the c_ side calls; RTLD_NOW makes unresolved symbols fail here.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
#define BIND(name, result, parameters, arguments, internal) \
  lib.name = reinterpret_cast<mtc_##name##_fn>(dlsym(library, #name));
  MTC_FUNCTIONS(BIND)
#undef BIND
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  // --quick divides every count by ten, e.g. 2,000,000 uncontended pairs and 2000 hand-off rounds.
  const long scale = quick ? 10 : 1;

  Ops c_ops{"C library", c_make_mutex, c_make_cond, c_lock, c_unlock, c_wait, c_signal, c_spawn, c_join};
  Ops m_ops{"mtcompat", m_make_mutex, m_make_cond, m_lock, m_unlock, m_wait, m_signal, m_spawn, m_join};
  printf("cores online: %u\n", std::thread::hardware_concurrency());

  // The C library takes its mutexes without atomic instructions while a process has
  // only one thread; the plug-in always runs among the broker's threads. Both figures
  // are shown, the ratio is taken against the multi-threaded one.
  double c_single = uncontended(c_ops, 20000000 / scale);
  // c_single is measured before this line and c_pair after, so the two differ only by the process
  // having started a thread.
  std::thread([] {}).join();
  double c_pair = uncontended(c_ops, 20000000 / scale);
  double m_pair = uncontended(m_ops, 20000000 / scale);
  printf("uncontended lock+unlock pair: C library (error-checking) %.2f ns (%.2f ns while single-threaded), "
         "mtcompat %.2f ns, ratio %.2fx\n",
         c_pair, c_single, m_pair, m_pair / c_pair);

  double c_pp = ping_pong(c_ops, 100000 / scale);
  double m_pp = ping_pong(m_ops, 100000 / scale);
  printf("condition ping-pong round trip: C library %.0f ns, mtcompat %.0f ns, ratio %.2fx\n", c_pp, m_pp,
         m_pp / c_pp);

  // Both stay false unless every run's counter came out exact.
  bool c_exact = false, m_exact = false;
  double c_rate = contended(c_ops, 2000000 / scale, &c_exact);
  double m_rate = contended(m_ops, 2000000 / scale, &m_exact);
  printf("two threads contending: C library %.2f M pairs/s, mtcompat %.2f M pairs/s (FIFO hand-off), "
         "mtcompat/C %.2fx%s\n",
         c_rate / 1e6, m_rate / 1e6, m_rate / c_rate, c_exact && m_exact ? "" : " COUNT WRONG");

  int rounds = static_cast<int>(20000 / scale);
  double m_hot = handoff(m_ops, true, 0, rounds);
  // The sleeping-waiter runs take a twentieth of the rounds (1000 at full scale), since each round
  // pauses 500 us: about half a second of pauses.
  double m_cold = handoff(m_ops, true, 500, rounds / 20);
  double c_cold = handoff(c_ops, false, 500, rounds / 20);
  printf("median hand-off, waiter queued and spinning on the other core: mtcompat %.0f ns\n", m_hot);
  printf("median hand-off, waiter asleep (500 us after queueing): mtcompat %.0f ns, C library %.0f ns\n",
         m_cold, c_cold);
  return 0;
}
