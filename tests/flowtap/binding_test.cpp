// The binding is process-wide and never undone, so each scenario runs in a child
// process of its own (death-test style).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "binding/ScopedLock.h"
#include "binding/ThreadLibrary.h"
#include "binding/Exception.h"
#include "temp_root.h"

namespace trelmon::domains::mb::userexit {
namespace {

// Fails the child (exit 1) with a message on stderr unless the condition holds.
#define CHILD_CHECK(condition)                                       \
  do {                                                               \
    if (!(condition)) {                                              \
      std::fprintf(stderr, "check failed: %s\n", #condition);        \
      std::_Exit(1);                                                 \
    }                                                                \
  } while (0)

void* returnArgument(void* argument) { return argument; }

// Tries the mutex from another thread and answers the result.
void* tryLock(void* mutex) {
  int result = ThreadLibrary::pthread_mutex_trylock(static_cast<mtc_mutex_t*>(mutex));
  if (result == 0) ThreadLibrary::pthread_mutex_unlock(static_cast<mtc_mutex_t*>(mutex));
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

[[noreturn]] void missingLibraryScenario() {
  testing::TempRoot root;
  ThreadLibrary::bind(root.path());  // no lib/libmtcompat.so there
  CHILD_CHECK(ThreadLibrary::loadCount() == 0);
  CHILD_CHECK(!ThreadLibrary::isBound());
  mtc_mutex_t mutex = MTC_MUTEX_INITIALIZER;
  {
    ScopedLock lock(&mutex);
    lock.unlock();
    lock.lock();
  }
  std::string message;
  try {
    mtc_thread_t thread = nullptr;
    ThreadLibrary::pthread_create(&thread, nullptr, returnArgument, nullptr);
  } catch (const SymbolNotFoundException& e) {
    message = e.getMessage();
  }
  CHILD_CHECK(message == "pthread_create");
  std::_Exit(0);
}

[[noreturn]] void boundLibraryScenario(const std::string& installDir) {
  ThreadLibrary::bind(installDir);
  ThreadLibrary::bind(installDir);
  CHILD_CHECK(ThreadLibrary::loadCount() == 1);
  mtc_mutex_t mutex = MTC_MUTEX_INITIALIZER;
  CHILD_CHECK(ThreadLibrary::isBound());
  {
    ScopedLock lock(&mutex);
    CHILD_CHECK(lock.lastResult() == 0 && lock.locked());
    // The default mutex is error-checking: a second lock by the owner is refused,
    // and the refused guard must not release the outer guard's lock.
    {
      ScopedLock nested(&mutex);
      CHILD_CHECK(nested.lastResult() == MTC_EDEADLK && !nested.locked());
    }
    int other = -1;
    mtc_thread_t probe = nullptr;
    CHILD_CHECK(ThreadLibrary::pthread_create(&probe, nullptr, tryLock, &mutex) == 0);
    void* answer = nullptr;
    CHILD_CHECK(ThreadLibrary::pthread_join(probe, &answer) == 0);
    other = static_cast<int>(reinterpret_cast<intptr_t>(answer));
    CHILD_CHECK(other == MTC_EBUSY);  // still held by the outer guard
  }
  CHILD_CHECK(ThreadLibrary::pthread_mutex_unlock(&mutex) == MTC_EPERM);
  int value = 42;
  mtc_thread_t thread = nullptr;
  CHILD_CHECK(ThreadLibrary::pthread_create(&thread, nullptr, returnArgument, &value) == 0);
  void* result = nullptr;
  CHILD_CHECK(ThreadLibrary::pthread_join(thread, &result) == 0);
  CHILD_CHECK(result == &value);
  std::_Exit(0);
}

TEST(ThreadBindingDeathTest, MissingLibraryMakesLocksInertAndWrappersThrow) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(missingLibraryScenario(), ::testing::ExitedWithCode(0), "");
}

TEST(ThreadBindingDeathTest, BindingTwiceLoadsOnceAndRunsThreads) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const std::string installDir = testing::build_dir();
  ASSERT_EQ(0, ::access((installDir + "/lib/libmtcompat.so").c_str(), R_OK))
      << "libmtcompat.so not found under " << installDir << " (TRELMON_BUILD_DIR)";
  EXPECT_EXIT(boundLibraryScenario(installDir), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace trelmon::domains::mb::userexit
