// The shared sequence: distinct numbers across processes, none handed out again after
// a kill, never 0.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "platform/library_names.h"
#include "sequence/shared_sequence.h"
#include "temp_root.h"

using namespace trelmon::testing;

namespace {

// Opens the sequence library from the build tree with dlopen and looks up its two entry points by
// name. Each instance holds its own handle and closes it when destroyed, so a forked child and the
// test process each load the library on their own.
struct SequenceLibrary {
  void* handle = nullptr;
  QAVOCommon_IncrementSharedSeqNo_fn next = nullptr;
  QAVOCommon_DisposeSharedSeqNoKey_fn dispose = nullptr;
  SequenceLibrary() {
    std::string path = build_dir() + "/lib/" + trelmon::platform::kSequenceLibraryFile;
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // If the library cannot be opened, next and dispose stay null and ok() reports false, so
    // callers must check ok() before drawing.
    if (handle == nullptr) return;
    next = reinterpret_cast<QAVOCommon_IncrementSharedSeqNo_fn>(::dlsym(handle, "QAVOCommon_IncrementSharedSeqNo"));
    dispose = reinterpret_cast<QAVOCommon_DisposeSharedSeqNoKey_fn>(::dlsym(handle, "QAVOCommon_DisposeSharedSeqNoKey"));
  }
  ~SequenceLibrary() {
    if (handle != nullptr) ::dlclose(handle);
  }
  // Both symbols must resolve. A library that opens but lacks either entry point is treated the
  // same as one that failed to load.
  bool ok() const { return next != nullptr && dispose != nullptr; }
};

// Draws count numbers in a child process into file; kills itself at the end when
// asked (no dispose), else disposes and exits.
pid_t drawInChild(const std::string& file, int count, bool killSelf) {
  // The parent gets a non-zero value back at once. Only the child, which sees 0, goes on to load
  // the library and draw.
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  SequenceLibrary lib;
  // Exit code 3 marks a library that would not load. The parent asserts an exit status of 0, so
  // this shows up as a failure there.
  if (!lib.ok()) ::_exit(3);
  std::vector<uint64_t> numbers;
  numbers.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) numbers.push_back(lib.next());
  std::ofstream out(file, std::ios::binary);
  // The numbers are written as raw 8-byte values in host order, which is the layout readNumbers
  // reads back.
  out.write(reinterpret_cast<const char*>(numbers.data()), static_cast<std::streamsize>(numbers.size() * 8));
  out.close();
  // SIGKILL lands before dispose, so the library never gets to release what it reserved. The
  // second test checks that those numbers are not reused.
  if (killSelf) ::raise(SIGKILL);
  // _exit skips atexit handlers and static destructors that the child inherited from the test
  // process.
  lib.dispose();
  ::_exit(0);
}

// Reads 8-byte values until a read comes up short. A trailing partial value is dropped, and a
// missing file gives an empty vector.
std::vector<uint64_t> readNumbers(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<uint64_t> out;
  uint64_t v;
  while (in.read(reinterpret_cast<char*>(&v), 8)) out.push_back(v);
  return out;
}

}  // namespace

TEST(SharedSequence, TwoProcessesDrawDistinctNumbers) {
  TempRoot root;
  std::string a = root.path() + "/a", b = root.path() + "/b";
  pid_t pa = drawInChild(a, 100000, false);
  pid_t pb = drawInChild(b, 100000, false);
  int sa = 0, sb = 0;
  ::waitpid(pa, &sa, 0);
  ::waitpid(pb, &sb, 0);
  // Both children must exit normally with 0; a status of 3 means the library failed to load in
  // that child.
  ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  std::set<uint64_t> all;
  for (const std::string& f : {a, b}) {
    std::vector<uint64_t> numbers = readNumbers(f);
    ASSERT_EQ(numbers.size(), 100000u);
    // Within one process every number must be strictly greater than the one before.
    for (size_t i = 1; i < numbers.size(); ++i) ASSERT_LT(numbers[i - 1], numbers[i]) << "rising within a process";
    all.insert(numbers.begin(), numbers.end());
  }
  // 200000 distinct values across two files of 100000 each shows that no number went to both
  // processes.
  EXPECT_EQ(all.size(), 200000u);
  EXPECT_EQ(all.count(0), 0u);
}

TEST(SharedSequence, NumbersOfAKilledProcessAreNeverHandedOutAgain) {
  TempRoot root;
  std::string a = root.path() + "/a";
  pid_t pa = drawInChild(a, 10, true);
  int status = 0;
  ::waitpid(pa, &status, 0);
  // The child must have died by signal, which means it got past writing its file before
  // raise(SIGKILL).
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<uint64_t> killed = readNumbers(a);
  ASSERT_EQ(killed.size(), 10u);

  SequenceLibrary lib;
  ASSERT_TRUE(lib.ok()) << ::dlerror();
  uint64_t first = lib.next();
  // A fresh process must start beyond the last number the killed child drew, even though that
  // child never disposed.
  EXPECT_GT(first, killed.back());
  // After dispose the library starts again from the machine-wide mark.
  lib.dispose();
  uint64_t again = lib.next();
  EXPECT_GT(again, first);
  lib.dispose();
}

// The root variable points at a regular file, so the sequence has nowhere to live there. 0 is the
// failure answer, which is why the other tests require that 0 is never drawn.
TEST(SharedSequence, AnswersZeroWhenTheRootCannotHoldTheSequence) {
  TempRoot root;
  std::string file = root.path() + "/not-a-dir";
  std::ofstream(file) << "x";
  ::setenv("TRELMON_ROOT", file.c_str(), 1);
  SequenceLibrary lib;
  ASSERT_TRUE(lib.ok());
  EXPECT_EQ(lib.next(), 0u);
  lib.dispose();
}

TEST(SharedSequence, ThreadsDrawDistinctNumbersAndADisposeDropsTheirChunks) {
  TempRoot root;
  SequenceLibrary lib;
  ASSERT_TRUE(lib.ok());
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to drawn[t], so the vectors need no lock between threads.
    threads.emplace_back([&lib, &drawn, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(lib.next());
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& numbers : drawn) all.insert(numbers.begin(), numbers.end());
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach), all.size());
  EXPECT_EQ(0u, all.count(0));

  // After a dispose the rest of this thread's chunk is never handed out: the next
  // number comes from a new block, past every number reserved so far.
  const uint64_t before = lib.next();
  lib.dispose();
  const uint64_t after = lib.next();
  // The next number must lie past the largest number any thread drew.
  EXPECT_GE(after, *all.rbegin() + 1);
  // It must also skip at least the number right after before, which the old chunk would have
  // handed out next.
  EXPECT_GT(after, before + 1);
  EXPECT_EQ(0u, all.count(after));
}

