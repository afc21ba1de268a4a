// The thread library as the plug-in sees it: loaded locally at run time, bound by name.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "internal.h"
#include "mtc_binding.h"
#include "temp_root.h"
#include "waiting.h"

namespace trelmon::testing {
namespace {

// Mtc::get keeps the first load for the rest of the process, so every test shares one binding and
// the library's global state.
const Mtc& mtc() { return Mtc::get(build_dir() + "/lib/libmtcompat.so"); }

// The states waited for here turn in microseconds and some last only briefly: poll
// by yielding, not sleeping.
bool eventuallyYielding(const std::function<bool()>& ready) {
  // A minute bounds each wait, and callers ASSERT the result, so a state that is never reached
  // ends the test instead of letting it go on.
  return eventually(ready, std::chrono::seconds(60), std::chrono::milliseconds(0));
}

// Reads a mutex's or condition variable's fields under its own spin lock (bit 0 of
// its first word; a mutex keeps more state bits beside it).
template <typename Object, typename Read>
auto peek(Object* object, Read read) {
  int32_t word;
  while (((word = __atomic_fetch_or(&object->spin, 1, __ATOMIC_ACQUIRE)) & 1) != 0) std::this_thread::yield();
  auto value = read(*object);
  // word holds the value seen when the lock was taken, with bit 0 clear, so storing it back frees
  // the lock and puts back the other bits as they were.
  __atomic_store_n(&object->spin, word, __ATOMIC_RELEASE);
  return value;
}

// Counts the threads queued on the mutex by walking its waiter list under the spin lock.
int queued_waiters(mtc_mutex_t* m) {
  return peek(m, [](const mtc_mutex_t& x) {
    int n = 0;
    for (const mtc_wait_node* node = x.first_waiter; node != nullptr; node = node->next) ++n;
    return n;
  });
}

// The condition variable's own count of threads waiting on it.
int cond_waiters(mtc_cond_t* c) {
  return peek(c, [](const mtc_cond_t& x) { return x.waiters; });
}

// Runs fn on a thread of the library; returns its handle.
struct Job {
  // start passes this Job's address to the new thread, so the Job must stay alive until the thread
  // is done with it; the detached threads below use static Jobs for that reason.
  std::function<void*()> fn;
};
void* run_job(void* argument) { return static_cast<Job*>(argument)->fn(); }

// EXPECT rather than ASSERT because the function returns a value; when creation fails, the handle
// returned is null.
mtc_thread_t start(Job& job, const mtc_attr_t* attr = nullptr) {
  mtc_thread_t thread = nullptr;
  EXPECT_EQ(mtc().pthread_create(&thread, attr, run_job, &job), 0);
  return thread;
}

class MtcompatTest : public ::testing::Test {
 protected:
  // All 36 names must resolve; when the library failed to load, dlerror gives the loader's reason.
  void SetUp() override { ASSERT_EQ(mtc().bound, 36) << "libmtcompat.so not loaded: " << ::dlerror(); }
  const Mtc& m = mtc();
};

// The names a shared object defines in its dynamic symbol table (what nm -D
// --defined-only lists), read from the 64-bit ELF file itself.
std::set<std::string> defined_dynamic_symbols(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  // A file that is too short or unreadable yields an empty set, which then fails the comparison in
  // the test.
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  // The section header table must lie entirely inside the image before it is read.
  if (header->e_shoff == 0 || header->e_shoff + header->e_shnum * sizeof(Elf64_Shdr) > image.size()) return names;
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    // Only dynamic symbol tables are read, and only when their linked string table index exists.
    if (sections[i].sh_type != SHT_DYNSYM || sections[i].sh_link >= header->e_shnum) continue;
    const Elf64_Shdr& strings = sections[sections[i].sh_link];
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
    for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k) {
      // Undefined entries are imports rather than definitions, and a name offset of 0 is the
      // unnamed entry, so both are skipped.
      if (symbols[k].st_shndx == SHN_UNDEF || symbols[k].st_name == 0) continue;
      // st_name is an offset into the linked string table, where each name ends with a NUL.
      names.insert(image.data() + strings.sh_offset + symbols[k].st_name);
    }
  }
  return names;
}

TEST_F(MtcompatTest, ExportsTheThirtySixFunctionsAndNothingElse) {
  // Built from the same MTC_FUNCTIONS list that the binding resolves, so the test and the binding
  // agree on the names.
  std::set<std::string> expected = {
#define MTC_NAME(name, result, parameters, arguments, internal) #name,
      MTC_FUNCTIONS(MTC_NAME)
#undef MTC_NAME
  };
  // A duplicate in the list would shrink the set below 36.
  ASSERT_EQ(36u, expected.size());
  std::set<std::string> defined = defined_dynamic_symbols(build_dir() + "/lib/libmtcompat.so");
  // Equality means an extra export fails the test just as a missing one does.
  EXPECT_EQ(defined, expected);

  // The linker's version script names the same functions as global, and hides the rest.
  std::ifstream map(MTCOMPAT_VERSION_SCRIPT);
  std::string script((std::istreambuf_iterator<char>(map)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(script.empty());
  std::set<std::string> global;
  size_t start = script.find("global:"), end = script.find("local:");
  ASSERT_TRUE(start != std::string::npos && end != std::string::npos && start < end);
  // The 7 skipped characters are "global:" itself.
  std::string names = script.substr(start + 7, end - start - 7);
  // Names are split on blanks, tabs, line breaks and semicolons; for example "\n
  // pthread_create;\n    pthread_join;\n" gives pthread_create and pthread_join.
  for (size_t at = 0; (at = names.find_first_not_of(" \t\n;", at)) != std::string::npos;) {
    size_t stop = names.find_first_of(" \t\n;", at);
    global.insert(names.substr(at, stop - at));
    at = stop;
  }
  EXPECT_EQ(global, expected);
  // Checks that the local: section hides everything else, written in exactly this layout.
  EXPECT_NE(std::string::npos, script.find("local:\n    *;"));
}

TEST_F(MtcompatTest, DefaultMutexRefusesRelockAndForeignUnlock) {
  mtc_mutex_t mutex;
  ASSERT_EQ(m.pthread_mutex_init(&mutex, nullptr), 0);
  ASSERT_EQ(m.pthread_mutex_lock(&mutex), 0);
  // A mutex made with no attributes refuses a relock by its owner instead of blocking.
  EXPECT_EQ(m.pthread_mutex_lock(&mutex), MTC_EDEADLK);
  int foreign_unlock = -1, foreign_trylock = -1;
  std::thread other([&] {
    // This thread does not own the mutex, so its unlock is refused and its trylock finds the mutex
    // busy.
    foreign_unlock = m.pthread_mutex_unlock(&mutex);
    foreign_trylock = m.pthread_mutex_trylock(&mutex);
  });
  other.join();
  EXPECT_EQ(foreign_unlock, MTC_EPERM);
  EXPECT_EQ(foreign_trylock, MTC_EBUSY);
  // Destroying a held mutex is refused, and the mutex stays usable afterwards.
  EXPECT_EQ(m.pthread_mutex_destroy(&mutex), MTC_EBUSY);
  EXPECT_EQ(m.pthread_mutex_unlock(&mutex), 0);
  // After its one unlock the mutex is no longer owned, so a second unlock is refused.
  EXPECT_EQ(m.pthread_mutex_unlock(&mutex), MTC_EPERM);
  EXPECT_EQ(m.pthread_mutex_destroy(&mutex), 0);

  // The statically initialised mutex behaves as the default one.
  mtc_mutex_t fixed = MTC_MUTEX_INITIALIZER;
  EXPECT_EQ(m.pthread_mutex_lock(&fixed), 0);
  EXPECT_EQ(m.pthread_mutex_lock(&fixed), MTC_EDEADLK);
  EXPECT_EQ(m.pthread_mutex_unlock(&fixed), 0);
}

TEST_F(MtcompatTest, MutexTypesAnswerRelockByTheOwner) {
  struct Case {
    int type;
    int relock, trylock_relock;
  } cases[] = {{MTC_MUTEX_ERRORCHECK, MTC_EDEADLK, MTC_EDEADLK},
               {MTC_MUTEX_RECURSIVE, 0, 0},
               {MTC_MUTEX_STRICT, MTC_EINVAL, MTC_EINVAL},
               {MTC_MUTEX_NORMAL, -1 /* would block for good: not tried */, MTC_EBUSY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    mtc_mutexattr_t attr;
    ASSERT_EQ(m.pthread_mutexattr_init(&attr), 0);
    ASSERT_EQ(m.pthread_mutexattr_settype(&attr, c.type), 0);
    int type = 0;
    ASSERT_EQ(m.pthread_mutexattr_gettype(&attr, &type), 0);
    EXPECT_EQ(type, c.type);
    mtc_mutex_t mutex;
    ASSERT_EQ(m.pthread_mutex_init(&mutex, &attr), 0);
    ASSERT_EQ(m.pthread_mutex_lock(&mutex), 0);
    if (c.relock != -1) {
      EXPECT_EQ(m.pthread_mutex_lock(&mutex), c.relock);
    }
    EXPECT_EQ(m.pthread_mutex_trylock(&mutex), c.trylock_relock);
    // A recursive mutex has been taken three times by now: the lock, the relock and the trylock.
    int unlocks = c.type == MTC_MUTEX_RECURSIVE ? 3 : 1;
    if (c.type == MTC_MUTEX_RECURSIVE) {
      // The count stops at its 16-bit limit instead of wrapping.
      for (int held = 3; held < 65535; ++held) ASSERT_EQ(m.pthread_mutex_lock(&mutex), 0);
      EXPECT_EQ(m.pthread_mutex_lock(&mutex), MTC_EAGAIN);
      EXPECT_EQ(m.pthread_mutex_trylock(&mutex), MTC_EAGAIN);
      unlocks = 65535;
    }
    // One unlock per hold; the extra unlock fails because the last one gave the mutex up.
    for (int i = 0; i < unlocks; ++i) EXPECT_EQ(m.pthread_mutex_unlock(&mutex), 0);
    EXPECT_EQ(m.pthread_mutex_unlock(&mutex), MTC_EPERM);
    EXPECT_EQ(m.pthread_mutex_destroy(&mutex), 0);
    EXPECT_EQ(m.pthread_mutexattr_destroy(&attr), 0);
  }
  mtc_mutexattr_t attr;
  ASSERT_EQ(m.pthread_mutexattr_init(&attr), 0);
  int type = 0;
  ASSERT_EQ(m.pthread_mutexattr_gettype(&attr, &type), 0);
  // The default attribute type is ERRORCHECK, the same as the mutex made without attributes.
  EXPECT_EQ(type, MTC_MUTEX_ERRORCHECK);
  EXPECT_EQ(m.pthread_mutexattr_settype(&attr, 1234), MTC_EINVAL);
  EXPECT_EQ(m.pthread_mutexattr_destroy(&attr), 0);
  // A destroyed attribute refuses both settype and use in mutex_init.
  EXPECT_EQ(m.pthread_mutexattr_settype(&attr, MTC_MUTEX_RECURSIVE), MTC_EINVAL);
  mtc_mutex_t mutex;
  EXPECT_EQ(m.pthread_mutex_init(&mutex, &attr), MTC_EINVAL);
}

TEST_F(MtcompatTest, RecursiveMutexHandsOffOnlyAfterTheLastUnlockInArrivalOrder) {
  mtc_mutexattr_t attr;
  m.pthread_mutexattr_init(&attr);
  m.pthread_mutexattr_settype(&attr, MTC_MUTEX_RECURSIVE);
  mtc_mutex_t mutex;
  ASSERT_EQ(m.pthread_mutex_init(&mutex, &attr), 0);
  // The main thread holds the mutex three times before any waiter arrives.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(m.pthread_mutex_lock(&mutex), 0);

  // Unsynchronised on purpose apart from the mutex itself: only the thread holding it appends.
  std::vector<int> order;  // written by whoever holds the mutex
  std::atomic<int> done{0};
  auto waiter = [&](int id) {
    // id is captured by value because each Job outlives the waiter call that made it.
    Job job{[&, id]() -> void* {
      if (m.pthread_mutex_lock(&mutex) != 0) return nullptr;
      order.push_back(id);
      m.pthread_mutex_unlock(&mutex);
      done.fetch_add(1);
      return nullptr;
    }};
    return job;
  };
  Job first = waiter(1), second = waiter(2);
  mtc_thread_t a = start(first);
  // The second waiter starts only once the first is queued, which fixes their arrival order.
  ASSERT_TRUE(eventuallyYielding([&] { return queued_waiters(&mutex) == 1; }));
  mtc_thread_t b = start(second);
  ASSERT_TRUE(eventuallyYielding([&] { return queued_waiters(&mutex) == 2; }));

  // Trace: three holds drop to one, the trylock raises them to two, the next unlock leaves one,
  // and with both waiters still queued and none done, the final unlock hands the mutex over.
  EXPECT_EQ(m.pthread_mutex_unlock(&mutex), 0);
  EXPECT_EQ(m.pthread_mutex_unlock(&mutex), 0);
  // Still ours after two of three unlocks: a relock only counts up.
  EXPECT_EQ(m.pthread_mutex_trylock(&mutex), 0);
  EXPECT_EQ(m.pthread_mutex_unlock(&mutex), 0);
  EXPECT_EQ(queued_waiters(&mutex), 2);
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(m.pthread_mutex_unlock(&mutex), 0);
  EXPECT_EQ(m.pthread_join(a, nullptr), 0);
  EXPECT_EQ(m.pthread_join(b, nullptr), 0);
  // The first to queue gets the mutex first, and the second follows once the first unlocks.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(m.pthread_mutex_destroy(&mutex), 0);
}

TEST_F(MtcompatTest, TimedWaitPastItsDeadlineTimesOutUnlessAReleaseIsPending) {
  mtc_mutex_t mutex = MTC_MUTEX_INITIALIZER;
  mtc_cond_t cond;
  ASSERT_EQ(m.pthread_cond_init(&cond, nullptr), 0);
  timespec past{};
  ASSERT_EQ(m.pthread_getcurrenttime_np(&past), 0);
  // The deadline is one second before the library's own clock.
  past.tv_sec -= 1;

  ASSERT_EQ(m.pthread_mutex_lock(&mutex), 0);
  EXPECT_EQ(m.pthread_cond_timedwait(&cond, &mutex, &past), MTC_ETIMEDOUT);
  // The mutex is ours again after the wait.
  EXPECT_EQ(m.pthread_mutex_lock(&mutex), MTC_EDEADLK);

  // A waiter on another thread lets two releases be granted; one of them is pending
  // for the expired wait below whichever thread takes its release first.
  bool ready = false;
  Job job{[&]() -> void* {
    m.pthread_mutex_lock(&mutex);
    int rc = 0;
    while (!ready && rc == 0) rc = m.pthread_cond_wait(&cond, &mutex);
    m.pthread_mutex_unlock(&mutex);
    // The wait's return code comes back as the thread's result, so 0 shows up as a null pointer.
    return reinterpret_cast<void*>(static_cast<intptr_t>(rc));
  }};
  // Unlocked so the waiter can lock the mutex and start waiting.
  EXPECT_EQ(m.pthread_mutex_unlock(&mutex), 0);
  mtc_thread_t waiter = start(job);
  // One waiter on the variable means the waiter has let go of the mutex inside its wait.
  ASSERT_TRUE(eventuallyYielding([&] { return cond_waiters(&cond) == 1; }));
  ASSERT_EQ(m.pthread_mutex_lock(&mutex), 0);
  ready = true;
  EXPECT_EQ(m.pthread_cond_signal(&cond), 0);
  EXPECT_EQ(m.pthread_cond_signal(&cond), 0);
  // A release is still pending here, so the past deadline does not time out: the wait takes that
  // release and returns 0.
  EXPECT_EQ(m.pthread_cond_timedwait(&cond, &mutex, &past), 0);
  EXPECT_EQ(m.pthread_mutex_unlock(&mutex), 0);
  // Preset to a non-null value, so a null result can only have come from the join.
  void* result = reinterpret_cast<void*>(1);
  EXPECT_EQ(m.pthread_join(waiter, &result), 0);
  EXPECT_EQ(result, nullptr);

  // A future deadline with a signal from another thread.
  timespec later{};
  m.pthread_getcurrenttime_np(&later);
  later.tv_sec += 60;
  ready = false;
  Job signaller{[&]() -> void* {
    m.pthread_mutex_lock(&mutex);
    ready = true;
    m.pthread_cond_signal(&cond);
    m.pthread_mutex_unlock(&mutex);
    return nullptr;
  }};
  // Locked before the signaller starts, so its lock waits until the timed wait below lets go of
  // the mutex.
  ASSERT_EQ(m.pthread_mutex_lock(&mutex), 0);
  mtc_thread_t s = start(signaller);
  int rc = 0;
  while (!ready && rc == 0) rc = m.pthread_cond_timedwait(&cond, &mutex, &later);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(m.pthread_mutex_unlock(&mutex), 0);
  EXPECT_EQ(m.pthread_join(s, nullptr), 0);
  EXPECT_EQ(m.pthread_cond_destroy(&cond), 0);
}

TEST_F(MtcompatTest, TimedWaitTakesEveryDeadline) {
  mtc_mutex_t mutex = MTC_MUTEX_INITIALIZER;
  mtc_cond_t cond;
  ASSERT_EQ(m.pthread_cond_init(&cond, nullptr), 0);
  timespec now{};
  ASSERT_EQ(m.pthread_getcurrenttime_np(&now), 0);
  // Deadlines that have passed, written in every way the fields allow.
  const timespec passed[] = {{now.tv_sec - 2, 1500000000L},
                             {now.tv_sec, -1},
                             {0, 0},
                             {-now.tv_sec, 0},
                             {std::numeric_limits<time_t>::min(), 0},
                             {std::numeric_limits<time_t>::min(), -999999999L}};
  // The mutex stays held across all the timed waits, since each wait needs to own it.
  ASSERT_EQ(m.pthread_mutex_lock(&mutex), 0);
  for (const timespec& deadline : passed) {
    SCOPED_TRACE(deadline.tv_sec);
    EXPECT_EQ(m.pthread_cond_timedwait(&cond, &mutex, &deadline), MTC_ETIMEDOUT);
  }
  // A deadline beyond what nanoseconds since 1970 can hold is far away, not passed.
  const timespec far[] = {{std::numeric_limits<time_t>::max(), 0},
                          {std::numeric_limits<time_t>::max() / 1000000000, 999999999L}};
  for (const timespec& deadline : far) {
    SCOPED_TRACE(deadline.tv_sec);
    bool ready = false;
    Job signaller{[&]() -> void* {
      m.pthread_mutex_lock(&mutex);
      ready = true;
      m.pthread_cond_signal(&cond);
      m.pthread_mutex_unlock(&mutex);
      return nullptr;
    }};
    mtc_thread_t s = start(signaller);
    int rc = 0;
    while (!ready && rc == 0) rc = m.pthread_cond_timedwait(&cond, &mutex, &deadline);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(ready);
    m.pthread_mutex_unlock(&mutex);
    EXPECT_EQ(m.pthread_join(s, nullptr), 0);
    // Taken again so that the next round's timed wait starts as the owner of the mutex.
    m.pthread_mutex_lock(&mutex);
  }
  EXPECT_EQ(m.pthread_mutex_unlock(&mutex), 0);
  EXPECT_EQ(m.pthread_cond_destroy(&cond), 0);
}

TEST_F(MtcompatTest, ConditionWaitRefusesAnUnownedOrSecondMutex) {
  mtc_mutex_t first = MTC_MUTEX_INITIALIZER, second = MTC_MUTEX_INITIALIZER;
  mtc_cond_t cond;
  ASSERT_EQ(m.pthread_cond_init(&cond, nullptr), 0);
  // Waiting needs a mutex the caller holds; this one is unlocked.
  EXPECT_EQ(m.pthread_cond_wait(&cond, &first), MTC_EINVAL);  // not locked
  bool go = false;
  Job job{[&]() -> void* {
    m.pthread_mutex_lock(&first);
    while (!go) m.pthread_cond_wait(&cond, &first);
    m.pthread_mutex_unlock(&first);
    return nullptr;
  }};
  mtc_thread_t waiter = start(job);
  ASSERT_TRUE(eventuallyYielding([&] { return cond_waiters(&cond) == 1; }));
  ASSERT_EQ(m.pthread_mutex_lock(&second), 0);
  timespec now{};
  m.pthread_getcurrenttime_np(&now);
  // The variable is in use with "first", so waiting on it with "second" is refused; this is
  // refused even though the deadline given is already due.
  EXPECT_EQ(m.pthread_cond_timedwait(&cond, &second, &now), MTC_EINVAL);
  // Destroying a variable that still has a waiter is refused.
  EXPECT_EQ(m.pthread_cond_destroy(&cond), MTC_EBUSY);
  m.pthread_mutex_unlock(&second);
  m.pthread_mutex_lock(&first);
  // go is set under "first", the waiter's mutex, so the waiter cannot miss the broadcast.
  go = true;
  m.pthread_cond_broadcast(&cond);
  m.pthread_mutex_unlock(&first);
  EXPECT_EQ(m.pthread_join(waiter, nullptr), 0);
  EXPECT_EQ(m.pthread_cond_destroy(&cond), 0);
}

TEST_F(MtcompatTest, JoinAndDetachRefuseWhatTheyCannotDo) {
  // The value needs more than 32 bits, so the join has to carry the whole pointer.
  Job returns{[]() -> void* { return reinterpret_cast<void*>(uintptr_t{0x1234567890ull}); }};
  mtc_thread_t thread = start(returns);
  void* result = nullptr;
  ASSERT_EQ(m.pthread_join(thread, &result), 0);
  EXPECT_EQ(result, reinterpret_cast<void*>(uintptr_t{0x1234567890ull}));
  // The handle names no live thread any more.
  EXPECT_EQ(m.pthread_join(thread, nullptr), MTC_ESRCH);
  EXPECT_EQ(m.pthread_detach(thread), MTC_ESRCH);
  EXPECT_EQ(m.pthread_cancel(thread), MTC_ESRCH);

  // pthread_exit's value reaches the joiner.
  Job exits{[&]() -> void* {
    // pthread_exit ends the thread here, so the return below is never reached.
    m.pthread_exit(reinterpret_cast<void*>(uintptr_t{42}));
    return nullptr;
  }};
  thread = start(exits);
  ASSERT_EQ(m.pthread_join(thread, &result), 0);
  EXPECT_EQ(result, reinterpret_cast<void*>(uintptr_t{42}));

  // Detached threads may outlive this test body: what they touch is static.
  static std::atomic<bool> release;
  release = false;
  static Job waits{[]() -> void* {
    while (!release.load()) mtc().sched_yield();
    return nullptr;
  }};
  thread = start(waits);
  EXPECT_EQ(m.pthread_detach(thread), 0);
  // Once detached, another detach and any join are refused with EINVAL.
  EXPECT_EQ(m.pthread_detach(thread), MTC_EINVAL);
  EXPECT_EQ(m.pthread_join(thread, nullptr), MTC_EINVAL);
  release = true;

  mtc_attr_t attr;
  ASSERT_EQ(m.pthread_attr_init(&attr), 0);
  // 2 is out of range for both the detach state and the scope, while a scope of 1 is accepted.
  EXPECT_EQ(m.pthread_attr_setdetachstate(&attr, 2), MTC_EINVAL);
  EXPECT_EQ(m.pthread_attr_setscope(&attr, 2), MTC_EINVAL);
  EXPECT_EQ(m.pthread_attr_setscope(&attr, 1), 0);
  EXPECT_EQ(m.pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  ASSERT_EQ(m.pthread_attr_setdetachstate(&attr, MTC_CREATE_DETACHED), 0);
  static std::atomic<bool> ran, may_end;
  ran = false;
  may_end = false;
  static Job detached{[]() -> void* {
    ran = true;
    while (!may_end.load()) mtc().sched_yield();
    return nullptr;
  }};
  thread = start(detached, &attr);
  // Detached and still running (it waits for may_end), so its record cannot have been
  // freed and reused under the handle: the join is refused as for a detached thread.
  EXPECT_EQ(m.pthread_join(thread, nullptr), MTC_EINVAL);
  may_end = true;
  // Waits until the detached thread has actually run before its attribute is destroyed.
  ASSERT_TRUE(eventuallyYielding([&] { return ran.load(); }));
  EXPECT_EQ(m.pthread_attr_destroy(&attr), 0);
  // A destroyed attribute refuses a second destroy and refuses use in pthread_create.
  EXPECT_EQ(m.pthread_attr_destroy(&attr), MTC_EINVAL);
  mtc_thread_t never = nullptr;
  EXPECT_EQ(m.pthread_create(&never, &attr, run_job, &detached), MTC_EINVAL);

  mtc_thread_t self = m.pthread_self();
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE(m.pthread_equal(self, m.pthread_self()));
  // A thread joining itself gets EDEADLK.
  EXPECT_EQ(m.pthread_join(self, nullptr), MTC_EDEADLK);
  // A thread the library did not create: adopted, detached, no handle.
  std::atomic<mtc_thread_t> adopted{nullptr};
  std::atomic<bool> leave{false};
  std::thread foreign([&] {
    // The first call from a thread the library did not make adopts that thread.
    adopted = m.pthread_self();
    int state = -1;
    m.pthread_setcancelstate(MTC_CANCEL_DISABLE, &state);
    // The previous state comes back as DISABLE, so an adopted thread starts with cancellation
    // disabled.
    EXPECT_EQ(state, MTC_CANCEL_DISABLE);
    while (!leave.load()) std::this_thread::yield();
  });
  ASSERT_TRUE(eventuallyYielding([&] { return adopted.load() != nullptr; }));
  EXPECT_FALSE(m.pthread_equal(adopted, self));
  // An adopted thread counts as detached: join and detach are refused.
  EXPECT_EQ(m.pthread_join(adopted, nullptr), MTC_EINVAL);
  EXPECT_EQ(m.pthread_detach(adopted), MTC_EINVAL);
  EXPECT_EQ(m.pthread_cancel(adopted), 0);  // cancellation disabled: only noted
  leave = true;
  foreign.join();
}

// Key destructors: each records (key tag, value) in the order they ran.
std::mutex ran_mutex;
// Destructors run on the ending threads, so appends go under ran_mutex.
std::vector<std::pair<int, uintptr_t>> destructors_ran;
void first_destructor(void* value) {
  std::lock_guard<std::mutex> guard(ran_mutex);
  destructors_ran.emplace_back(1, reinterpret_cast<uintptr_t>(value));
}
void second_destructor(void* value) {
  std::lock_guard<std::mutex> guard(ran_mutex);
  destructors_ran.emplace_back(2, reinterpret_cast<uintptr_t>(value));
}

TEST_F(MtcompatTest, KeyDestructorsRunAtTheEndOfCreatedAndAdoptedThreads) {
  mtc_key_t first = nullptr, second = nullptr, plain = nullptr;
  ASSERT_EQ(m.pthread_key_create(&first, first_destructor), 0);
  ASSERT_EQ(m.pthread_key_create(&second, second_destructor), 0);
  // This key has no destructor, so its value at thread end must be skipped.
  ASSERT_EQ(m.pthread_key_create(&plain, nullptr), 0);
  destructors_ran.clear();

  auto body = [&](uintptr_t base) {
    // A key starts out null in every thread, however it was set elsewhere.
    EXPECT_EQ(m.pthread_getspecific(first), nullptr);
    m.pthread_setspecific(first, reinterpret_cast<void*>(base + 1));
    m.pthread_setspecific(second, reinterpret_cast<void*>(base + 2));
    m.pthread_setspecific(plain, reinterpret_cast<void*>(base + 3));
    EXPECT_EQ(m.pthread_getspecific(second), reinterpret_cast<void*>(base + 2));
  };
  Job created{[&]() -> void* {
    body(100);
    return nullptr;
  }};
  // The check below relies on the destructors having run by the time the join returns.
  ASSERT_EQ(m.pthread_join(start(created), nullptr), 0);
  {
    std::lock_guard<std::mutex> guard(ran_mutex);
    // Newest key first; a key without destructor is skipped.
    EXPECT_EQ(destructors_ran, (std::vector<std::pair<int, uintptr_t>>{{2, 102}, {1, 101}}));
    destructors_ran.clear();
  }
  std::thread adopted([&] {
    // Adopts this std::thread, so its key values get destructors when it ends.
    m.pthread_self();
    body(200);
    m.pthread_setspecific(second, nullptr);  // a null value runs no destructor
  });
  adopted.join();
  {
    std::lock_guard<std::mutex> guard(ran_mutex);
    // The second key was set back to null and the plain key has no destructor, so only the first
    // key's destructor runs.
    EXPECT_EQ(destructors_ran, (std::vector<std::pair<int, uintptr_t>>{{1, 201}}));
    destructors_ran.clear();
  }
  // The main thread's value is its own.
  ASSERT_EQ(m.pthread_setspecific(first, reinterpret_cast<void*>(uintptr_t{7})), 0);
  EXPECT_EQ(m.pthread_getspecific(first), reinterpret_cast<void*>(uintptr_t{7}));
  // After deletion the key reads null, and setting it or deleting it again is refused.
  EXPECT_EQ(m.pthread_key_delete(first), 0);
  EXPECT_EQ(m.pthread_getspecific(first), nullptr);
  EXPECT_EQ(m.pthread_setspecific(first, &first), MTC_EINVAL);
  EXPECT_EQ(m.pthread_key_delete(first), MTC_EINVAL);
  EXPECT_EQ(m.pthread_key_delete(second), 0);
  EXPECT_EQ(m.pthread_key_delete(plain), 0);
}

TEST_F(MtcompatTest, InvalidObjectsAnswerEinvalWithoutHangingOrCrashing) {
  mtc_mutex_t zeroed_mutex{};
  mtc_cond_t zeroed_cond{};
  mtc_attr_t zeroed_attr{};
  mtc_mutexattr_t zeroed_mutexattr{};
  mtc_mutex_t destroyed_mutex;
  ASSERT_EQ(m.pthread_mutex_init(&destroyed_mutex, nullptr), 0);
  ASSERT_EQ(m.pthread_mutex_destroy(&destroyed_mutex), 0);
  mtc_cond_t destroyed_cond;
  ASSERT_EQ(m.pthread_cond_init(&destroyed_cond, nullptr), 0);
  ASSERT_EQ(m.pthread_cond_destroy(&destroyed_cond), 0);
  // An object of the C library's own threads, as a confused caller might pass.
  std::mutex std_mutex;
  // Reinterprets the C library's own mutex object as one of this library's mutexes.
  auto* foreign_mutex = reinterpret_cast<mtc_mutex_t*>(std_mutex.native_handle());
  int not_a_key = 0;
  // The address of a plain int serves as both a key and a thread handle that the library never
  // issued.
  auto foreign_key = reinterpret_cast<mtc_key_t>(&not_a_key);
  auto foreign_thread = reinterpret_cast<mtc_thread_t>(&not_a_key);
  timespec now{};
  m.pthread_getcurrenttime_np(&now);

  // A null pointer is among the mutexes tested too; every call must answer EINVAL.
  for (mtc_mutex_t* mutex : {&zeroed_mutex, &destroyed_mutex, foreign_mutex,
                             static_cast<mtc_mutex_t*>(nullptr)}) {
    EXPECT_EQ(m.pthread_mutex_lock(mutex), MTC_EINVAL);
    EXPECT_EQ(m.pthread_mutex_trylock(mutex), MTC_EINVAL);
    EXPECT_EQ(m.pthread_mutex_unlock(mutex), MTC_EINVAL);
    EXPECT_EQ(m.pthread_mutex_destroy(mutex), MTC_EINVAL);
  }
  // A good mutex, held, so any refusal in the loop below comes from the condition variable.
  mtc_mutex_t good = MTC_MUTEX_INITIALIZER;
  ASSERT_EQ(m.pthread_mutex_lock(&good), 0);
  for (mtc_cond_t* cond : {&zeroed_cond, &destroyed_cond, static_cast<mtc_cond_t*>(nullptr)}) {
    EXPECT_EQ(m.pthread_cond_signal(cond), MTC_EINVAL);
    EXPECT_EQ(m.pthread_cond_broadcast(cond), MTC_EINVAL);
    EXPECT_EQ(m.pthread_cond_wait(cond, &good), MTC_EINVAL);
    EXPECT_EQ(m.pthread_cond_timedwait(cond, &good, &now), MTC_EINVAL);
    EXPECT_EQ(m.pthread_cond_destroy(cond), MTC_EINVAL);
  }
  ASSERT_EQ(m.pthread_mutex_unlock(&good), 0);
  EXPECT_EQ(m.pthread_attr_destroy(&zeroed_attr), MTC_EINVAL);
  EXPECT_EQ(m.pthread_attr_setstacksize(&zeroed_attr, 1 << 20), MTC_EINVAL);
  mtc_thread_t thread = nullptr;
  Job nothing{[]() -> void* { return nullptr; }};
  EXPECT_EQ(m.pthread_create(&thread, &zeroed_attr, run_job, &nothing), MTC_EINVAL);
  EXPECT_EQ(m.pthread_mutexattr_destroy(&zeroed_mutexattr), MTC_EINVAL);
  EXPECT_EQ(m.pthread_mutex_init(&good, &zeroed_mutexattr), MTC_EINVAL);
  EXPECT_EQ(m.pthread_setspecific(foreign_key, &now), MTC_EINVAL);
  EXPECT_EQ(m.pthread_getspecific(foreign_key), nullptr);
  EXPECT_EQ(m.pthread_key_delete(foreign_key), MTC_EINVAL);
  // An unknown thread handle answers ESRCH, where an unknown key answers EINVAL.
  EXPECT_EQ(m.pthread_join(foreign_thread, nullptr), MTC_ESRCH);
  EXPECT_EQ(m.pthread_detach(foreign_thread), MTC_ESRCH);
  EXPECT_EQ(m.pthread_cancel(foreign_thread), MTC_ESRCH);
  EXPECT_EQ(m.pthread_getcurrenttime_np(nullptr), MTC_EINVAL);
  EXPECT_EQ(m.pthread_setcancelstate(5, nullptr), MTC_EINVAL);
  EXPECT_EQ(m.pthread_setcanceltype(5, nullptr), MTC_EINVAL);
}

TEST_F(MtcompatTest, CurrentTimeIsTheWallClock) {
  timespec now{};
  ASSERT_EQ(m.pthread_getcurrenttime_np(&now), 0);
  time_t reference = std::time(nullptr);
  // Within 5 seconds of time(), with nanoseconds in [0, 1e9).
  EXPECT_LE(std::llabs(static_cast<long long>(now.tv_sec - reference)), 5);
  EXPECT_GE(now.tv_nsec, 0);
  EXPECT_LT(now.tv_nsec, 1000000000L);
}

#ifndef TRELMON_TSAN
// This test and the cancellation tests after it are built only when TRELMON_TSAN is not defined.
TEST_F(MtcompatTest, CancelEndsAThreadBlockedInAConditionWait) {
  mtc_mutex_t mutex = MTC_MUTEX_INITIALIZER;
  mtc_cond_t cond;
  ASSERT_EQ(m.pthread_cond_init(&cond, nullptr), 0);
  mtc_key_t key = nullptr;
  ASSERT_EQ(m.pthread_key_create(&key, first_destructor), 0);
  destructors_ran.clear();
  std::atomic<bool> returned{false};
  Job blocked{[&]() -> void* {
    m.pthread_setspecific(key, reinterpret_cast<void*>(uintptr_t{9}));
    m.pthread_mutex_lock(&mutex);
    // The loop never ends on its own, so only the cancel can finish the thread.
    for (;;) m.pthread_cond_wait(&cond, &mutex);  // nothing ever signals
    returned = true;
    return reinterpret_cast<void*>(1);
  }};
  mtc_thread_t thread = start(blocked);
  ASSERT_TRUE(eventuallyYielding([&] { return cond_waiters(&cond) == 1; }));
  EXPECT_EQ(m.pthread_cancel(thread), 0);
  void* result = reinterpret_cast<void*>(1);
  ASSERT_EQ(m.pthread_join(thread, &result), 0);
  // A cancelled thread joins with a null result, not the 1 that its return would give.
  EXPECT_EQ(result, nullptr);
  EXPECT_FALSE(returned.load());
  // The cancelled wait left the list of waiters, so the destroy below succeeds.
  EXPECT_EQ(cond_waiters(&cond), 0);
  // The mutex is free and the variable can go.
  EXPECT_EQ(m.pthread_mutex_trylock(&mutex), 0);
  EXPECT_EQ(m.pthread_mutex_unlock(&mutex), 0);
  EXPECT_EQ(m.pthread_cond_destroy(&cond), 0);
  {
    std::lock_guard<std::mutex> guard(ran_mutex);
    // The key's destructor ran with 9 as the thread was cancelled.
    EXPECT_EQ(destructors_ran, (std::vector<std::pair<int, uintptr_t>>{{1, 9}}));
  }
  m.pthread_key_delete(key);
}

TEST_F(MtcompatTest, CancelOfAThreadOnItsWayIntoAWaitIsLeftToTheWait) {
  mtc_mutex_t mutex = MTC_MUTEX_INITIALIZER;
  mtc_cond_t cond;
  ASSERT_EQ(m.pthread_cond_init(&cond, nullptr), 0);
  std::atomic<bool> returned{false};
  Job waiter{[&]() -> void* {
    // Asynchronous type, so the test shows that even then the cancel waits for the wait itself to
    // act on it.
    m.pthread_setcanceltype(MTC_CANCEL_ASYNCHRONOUS, nullptr);
    m.pthread_mutex_lock(&mutex);
    m.pthread_cond_wait(&cond, &mutex);  // nothing ever signals
    returned = true;
    return reinterpret_cast<void*>(1);
  }};
  // The variable's spin lock, held here, stops the waiter after it entered the wait
  // but before it counts as a waiter and lets go of the mutex.
  while ((__atomic_fetch_or(&cond.spin, 1, __ATOMIC_ACQUIRE) & 1) != 0) std::this_thread::yield();
  mtc_thread_t thread = start(waiter);
  auto entered = [&] {
    // The handle points at the thread's record, and the record's own spin lock guards waiting_on.
    auto* record = reinterpret_cast<mtc_thread_record*>(thread);
    while (__atomic_exchange_n(&record->spin, 1, __ATOMIC_ACQUIRE) != 0) std::this_thread::yield();
    bool in_wait = record->waiting_on == &cond;
    __atomic_store_n(&record->spin, 0, __ATOMIC_RELEASE);
    return in_wait;
  };
  ASSERT_TRUE(eventuallyYielding(entered));
  // The waiter is stuck on the variable's spin lock, which this thread still holds.
  EXPECT_EQ(m.pthread_cancel(thread), 0);
  // Letting go of the spin lock lets the wait go on, and the wait then acts on the pending cancel.
  __atomic_store_n(&cond.spin, 0, __ATOMIC_RELEASE);
  void* result = reinterpret_cast<void*>(1);
  ASSERT_EQ(m.pthread_join(thread, &result), 0);
  EXPECT_EQ(result, nullptr);
  EXPECT_FALSE(returned.load());
  // The wait let go of the mutex and of its place among the waiters.
  EXPECT_EQ(cond_waiters(&cond), 0);
  EXPECT_EQ(m.pthread_mutex_trylock(&mutex), 0);
  EXPECT_EQ(m.pthread_mutex_unlock(&mutex), 0);
  EXPECT_EQ(m.pthread_cond_destroy(&cond), 0);
}

TEST_F(MtcompatTest, DeferredCancelIsHonouredAtTestcancelAndDisabledCancelIsNot) {
  std::atomic<bool> disabled_done{false};
  std::atomic<int> phase{0};
  Job worker{[&]() -> void* {
    int old = -1;
    m.pthread_setcancelstate(MTC_CANCEL_DISABLE, &old);
    // A thread the library created starts with cancellation enabled.
    EXPECT_EQ(old, MTC_CANCEL_ENABLE);
    phase = 1;
    while (phase.load() != 2) m.sched_yield();
    m.pthread_testcancel();  // disabled: goes on
    disabled_done = true;
    m.pthread_setcancelstate(MTC_CANCEL_ENABLE, nullptr);
    for (;;) m.pthread_testcancel();
    return reinterpret_cast<void*>(1);
  }};
  mtc_thread_t thread = start(worker);
  ASSERT_TRUE(eventuallyYielding([&] { return phase.load() == 1; }));
  // The cancel arrives while cancellation is disabled, so it only stays pending.
  EXPECT_EQ(m.pthread_cancel(thread), 0);
  phase = 2;
  void* result = reinterpret_cast<void*>(1);
  ASSERT_EQ(m.pthread_join(thread, &result), 0);
  EXPECT_TRUE(disabled_done.load());
  // The thread passed the testcancel made while disabled, and was then ended by a later one once
  // it was enabled again.
  EXPECT_EQ(result, nullptr);
}

TEST_F(MtcompatTest, AsynchronousCancelEndsABusyThread) {
  std::atomic<bool> running{false};
  Job busy{[&]() -> void* {
    m.pthread_setcanceltype(MTC_CANCEL_ASYNCHRONOUS, nullptr);
    running = true;
    // The loop makes no library call, so only an asynchronous cancel can end it.
    for (;;) std::atomic_signal_fence(std::memory_order_seq_cst);
    return reinterpret_cast<void*>(1);
  }};
  mtc_thread_t thread = start(busy);
  ASSERT_TRUE(eventuallyYielding([&] { return running.load(); }));
  EXPECT_EQ(m.pthread_cancel(thread), 0);
  void* result = reinterpret_cast<void*>(1);
  ASSERT_EQ(m.pthread_join(thread, &result), 0);
  EXPECT_EQ(result, nullptr);
}
#endif

TEST_F(MtcompatTest, StressOneMutexAndOneConditionKeepAnExactCount) {
  constexpr int kProducers = 4;
  constexpr int kRounds = 5000;
  mtc_mutex_t mutex = MTC_MUTEX_INITIALIZER;
  mtc_cond_t cond;
  ASSERT_EQ(m.pthread_cond_init(&cond, nullptr), 0);
  long counter = 0;
  long consumed = 0;
  bool finished = false;
  Job producer{[&]() -> void* {
    for (int i = 0; i < kRounds; ++i) {
      m.pthread_mutex_lock(&mutex);
      ++counter;
      // Alternates signal and broadcast, so both wake paths are used under load.
      if (i % 2 == 0) m.pthread_cond_signal(&cond);
      else m.pthread_cond_broadcast(&cond);
      m.pthread_mutex_unlock(&mutex);
    }
    return nullptr;
  }};
  Job consumer{[&]() -> void* {
    m.pthread_mutex_lock(&mutex);
    for (;;) {
      while (counter == 0 && !finished) m.pthread_cond_wait(&cond, &mutex);
      // A consumer leaves only once the count is drained and the producers are finished.
      if (counter == 0 && finished) break;
      --counter;
      ++consumed;
    }
    m.pthread_mutex_unlock(&mutex);
    return nullptr;
  }};
  std::vector<mtc_thread_t> threads;
  // The consumers start before the producers, so they are often waiting when the counts arrive.
  mtc_thread_t consumers[2] = {start(consumer), start(consumer)};
  for (int i = 0; i < kProducers; ++i) threads.push_back(start(producer));
  // The producers are all joined before finished is set, so every increment has happened by then.
  for (mtc_thread_t t : threads) ASSERT_EQ(m.pthread_join(t, nullptr), 0);
  m.pthread_mutex_lock(&mutex);
  finished = true;
  m.pthread_cond_broadcast(&cond);
  m.pthread_mutex_unlock(&mutex);
  for (mtc_thread_t t : consumers) ASSERT_EQ(m.pthread_join(t, nullptr), 0);
  // 4 producers × 5000 rounds gives 20000, each consumed exactly once.
  EXPECT_EQ(consumed, long{kProducers} * kRounds);
  EXPECT_EQ(counter, 0);
  EXPECT_EQ(m.pthread_cond_destroy(&cond), 0);
  EXPECT_EQ(m.pthread_mutex_destroy(&mutex), 0);
}

TEST_F(MtcompatTest, WorksSideBySideWithTheCLibrarysThreads) {
  // std::thread and std::mutex run on the C library's pthread_* while the library's
  // own names are loaded in the same process.
  constexpr int kRounds = 2000;
  std::mutex std_mutex;
  long std_count = 0, mtc_count = 0;
  mtc_mutex_t mutex = MTC_MUTEX_INITIALIZER;
  mtc_cond_t cond;
  ASSERT_EQ(m.pthread_cond_init(&cond, nullptr), 0);
  mtc_key_t key = nullptr;
  ASSERT_EQ(m.pthread_key_create(&key, nullptr), 0);
  auto work = [&](uintptr_t tag) {
    m.pthread_setspecific(key, reinterpret_cast<void*>(tag));
    for (int i = 0; i < kRounds; ++i) {
      {
        std::lock_guard<std::mutex> guard(std_mutex);
        ++std_count;
      }
      m.pthread_mutex_lock(&mutex);
      ++mtc_count;
      m.pthread_cond_broadcast(&cond);
      m.pthread_mutex_unlock(&mutex);
    }
    // Each thread still reads its own tag after all the rounds.
    EXPECT_EQ(m.pthread_getspecific(key), reinterpret_cast<void*>(tag));
  };
  std::vector<std::thread> std_threads;
  // Tags 1 and 2 run on std::thread and tags 3 and 4 on the library's threads, four workers in
  // all.
  for (uintptr_t t = 1; t <= 2; ++t) std_threads.emplace_back(work, t);
  Job job1{[&]() -> void* {
    work(3);
    return nullptr;
  }};
  Job job2{[&]() -> void* {
    work(4);
    return nullptr;
  }};
  mtc_thread_t a = start(job1), b = start(job2);
  // A watcher on a std::thread waits through the library's condition variable.
  std::thread watcher([&] {
    m.pthread_mutex_lock(&mutex);
    while (mtc_count < 4L * kRounds) m.pthread_cond_wait(&cond, &mutex);
    m.pthread_mutex_unlock(&mutex);
  });
  for (auto& t : std_threads) t.join();
  EXPECT_EQ(m.pthread_join(a, nullptr), 0);
  EXPECT_EQ(m.pthread_join(b, nullptr), 0);
  watcher.join();
  EXPECT_EQ(std_count, 4L * kRounds);
  EXPECT_EQ(mtc_count, 4L * kRounds);
  // The C library's own threads still answer as themselves.
  std::thread::id main_id = std::this_thread::get_id();
  // A new std::thread still gets an id of its own, distinct from the main thread's.
  std::thread check([&] { EXPECT_NE(std::this_thread::get_id(), main_id); });
  check.join();
  EXPECT_EQ(m.pthread_key_delete(key), 0);
  EXPECT_EQ(m.pthread_cond_destroy(&cond), 0);
}

}  // namespace
}  // namespace trelmon::testing
