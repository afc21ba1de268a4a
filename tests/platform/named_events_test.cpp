#include "platform/named_events.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_root.h"

namespace trelmon::platform {
namespace {

// A child process that creates and holds an event. It exits 0 once the event is
// set, 1 when nobody sets it within 30 s, 2 when it cannot create it.
class Holder {
 public:
  explicit Holder(const std::string& name) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      NamedEvent* event = nullptr;
      if (named_event_create(name, &event) != kEventOk) ::_exit(2);
      (void)!::write(ready[1], "r", 1);
      int code = named_event_wait(event, 30000) == kEventOk ? 0 : 1;
      ::_exit(code);
    }
    ::close(ready[1]);
    char c = 0;
    ready_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  bool ready() const { return pid_ > 0 && ready_; }
  int wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  void kill_hard() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

bool exists(const std::string& name) {
  NamedEvent* event = nullptr;
  if (named_event_open(name, &event) != kEventOk) return false;
  named_event_close(event);
  return true;
}

TEST(NamedEvent, ExistsWhileHeldAndSettingItWakesTheHolder) {
  testing::TempRoot root;
  EXPECT_FALSE(exists("ProdLock"));
  Holder holder("ProdLock");
  ASSERT_TRUE(holder.ready());
  EXPECT_TRUE(exists("ProdLock"));
  EXPECT_FALSE(exists("prodlock"));  // names are case-sensitive
  NamedEvent* event = nullptr;
  ASSERT_EQ(named_event_open("ProdLock", &event), kEventOk);
  ASSERT_EQ(named_event_set(event), kEventOk);
  int status = holder.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Our own handle still holds it; once closed, the event is gone.
  EXPECT_TRUE(exists("ProdLock"));
  named_event_close(event);
  EXPECT_FALSE(exists("ProdLock"));
}

TEST(NamedEvent, GoesAwayWhenTheHolderIsKilled) {
  testing::TempRoot root;
  Holder holder("Global\\ProdLock");
  ASSERT_TRUE(holder.ready());
  EXPECT_TRUE(exists("ProdLock"));  // found through its Global\ name
  holder.kill_hard();
  holder.wait();
  EXPECT_FALSE(exists("ProdLock"));
  EXPECT_FALSE(exists("Global\\ProdLock"));

  // A new event of that name starts not set, whatever the last one was.
  NamedEvent* first = nullptr;
  ASSERT_EQ(named_event_create("Again", &first), kEventOk);
  ASSERT_EQ(named_event_set(first), kEventOk);
  named_event_close(first);
  NamedEvent* second = nullptr;
  ASSERT_EQ(named_event_create("Again", &second), kEventOk);
  EXPECT_FALSE(named_event_is_set(second));
  EXPECT_EQ(named_event_wait(second, 10), kEventWaitTimeout);
  named_event_close(second);
}

TEST(NamedEvent, RefusesNamesThatCannotBeFiles) {
  testing::TempRoot root;
  NamedEvent* event = nullptr;
  EXPECT_EQ(named_event_create("", &event), kEventInvalidName);
  EXPECT_EQ(named_event_create(std::string(300, 'x'), &event), kEventInvalidName);
  EXPECT_EQ(named_event_open(std::string(300, 'x'), &event), kEventInvalidName);
}

}  // namespace
}  // namespace trelmon::platform
