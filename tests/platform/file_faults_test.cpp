// The file fault hook: the Nth counted operation fails, and what each file function
// leaves behind when it does.
#include "platform/file_faults.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/file_handles.h"
#include "platform/files.h"
#include "temp_root.h"

namespace trelmon::platform {
namespace {

// The files in a directory, by name.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileFaults, SettingsNameTheProgramTheOperationAndTheFault) {
  struct Case {
    const char* setting;
    bool valid;
    bool armed;  // for the program "patcher"
  } cases[] = {
      {"patcher:3:ENOSPC", true, true},  {"patcher:1:EIO", true, true},
      {"patcher:2:KILL", true, true},    {"frontend:3:EIO", true, false},
      {"patch:3:EIO", true, false},      {"patcher:0:EIO", false, false},
      {"patcher:x:EIO", false, false},   {"patcher:3:EPERM", false, false},
      {"patcher:3", false, false},       {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    arm_file_fault(0, FileFault::none, 0);
    EXPECT_EQ(arm_file_fault_from(c.setting, "patcher"), c.valid);
    // A KILL setting would end this test: it is only parsed here.
    if (std::string(c.setting).find("KILL") != std::string::npos) continue;
    bool fired = false;
    for (int i = 0; i < 4 && !fired; i++) fired = file_fault_check("write") != 0;
    EXPECT_EQ(fired, c.armed);
  }
  arm_file_fault(0, FileFault::none, 0);
}

// An atomic write that fails at any of its operations leaves the old content and no
// temporary; the error is the injected one.
TEST(FileFaults, AtomicWriteFailingAtEveryOperationKeepsTheOldContent) {
  testing::TempRoot root;
  const std::string path = root.path() + "/value";
  const std::string before(100, 'o');
  const std::string after(100, 'n');
  ASSERT_TRUE(write_file_atomically(path, before));
  arm_file_fault(0, FileFault::none, 0);
  ASSERT_TRUE(write_file_atomically(path, after));
  long operations = file_operations_counted();
  ASSERT_GE(operations, 3);  // a write, the sync, the rename
  for (long n = 1; n <= operations; n++) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(write_file_atomically(path, before));
    arm_file_fault(n, FileFault::fail, n % 2 ? ENOSPC : EIO);
    errno = 0;
    EXPECT_FALSE(write_file_atomically(path, after));
    EXPECT_EQ(errno, n % 2 ? ENOSPC : EIO);
    std::string content;
    ASSERT_TRUE(read_file(path, content));
    EXPECT_EQ(content, before);
    EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"value"});
  }
  arm_file_fault(0, FileFault::none, 0);
}

TEST(FileFaults, RenameAndDeleteFailWithTheInjectedError) {
  testing::TempRoot root;
  const std::string a = root.path() + "/a";
  ASSERT_TRUE(write_file_atomically(a, "x"));
  arm_file_fault(1, FileFault::fail, EIO);
  EXPECT_FALSE(rename_file(a, root.path() + "/b"));
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(file_exists(a));
  arm_file_fault(1, FileFault::fail, ENOSPC);
  EXPECT_FALSE(delete_file(a));
  EXPECT_TRUE(file_exists(a));
  arm_file_fault(0, FileFault::none, 0);
  EXPECT_TRUE(delete_file(a));
}

// A file stream writes, seeks, reads back, cuts and syncs its file, and its writes
// and syncs are counted operations that can fail.
TEST(FileFaults, StreamsCountTheirWritesAndSyncs) {
  testing::TempRoot root;
  const std::string path = root.path() + "/stream";
  FILE* f = open_file_stream(path, "w+b");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fileno(f), -1);
  ASSERT_EQ(fwrite("hello world", 1, 11, f), 11u);
  ASSERT_TRUE(truncate_file_stream(f, 5));
  ASSERT_EQ(fseeko(f, 0, SEEK_SET), 0);
  char back[16] = {};
  EXPECT_EQ(fread(back, 1, sizeof back, f), 5u);
  EXPECT_STREQ(back, "hello");
  EXPECT_TRUE(sync_file_stream(f));
  EXPECT_EQ(fclose(f), 0);

  f = open_file_stream(path, "ab");
  ASSERT_NE(f, nullptr);
  arm_file_fault(1, FileFault::fail, ENOSPC);
  fputs("!", f);
  EXPECT_NE(fflush(f), 0);
  EXPECT_TRUE(ferror(f));
  arm_file_fault(1, FileFault::fail, EIO);
  EXPECT_FALSE(sync_file_stream(f));
  arm_file_fault(0, FileFault::none, 0);
  fclose(f);
  std::string content;
  ASSERT_TRUE(read_file(path, content));
  EXPECT_EQ(content, "hello");
  EXPECT_EQ(open_file_stream(root.path() + "/missing/f", "wb"), nullptr);
  EXPECT_EQ(open_file_stream(path, "q"), nullptr);
}


// Each change to a file held open is a counted operation that the fault makes fail,
// leaving the file as it was; reads are not counted.
TEST(FileFaults, EveryChangeToAnOpenFileIsCountedAndCanFail) {
  testing::TempRoot root;
  const std::string path = root.path() + "/log";
  arm_file_fault(0, FileFault::none, 0);
  const int fd = open_file(path, O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_file_at(fd, "abcdef", 6, 0));
  struct Case {
    const char* what;
    bool (*operation)(int fd, const std::string& path);
  };
  const Case cases[] = {
      {"open", [](int, const std::string& p) { const int f = open_file(p, O_RDWR); close_file(f); return f >= 0; }},
      {"write at", [](int f, const std::string&) { return write_file_at(f, "XY", 2, 1); }},
      {"write", [](int f, const std::string&) { return write_file_all(f, "XY", 2); }},
      {"sync", [](int f, const std::string&) { return sync_file(f); }},
      {"sync directory", [](int, const std::string& p) { return sync_directory(p.substr(0, p.rfind('/'))); }},
      {"lock", [](int f, const std::string&) { return lock_file(f, false); }},
      {"truncate", [](int f, const std::string&) { return truncate_file(f, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    arm_file_fault(1, FileFault::fail, ENOSPC);
    errno = 0;
    EXPECT_FALSE(c.operation(fd, path));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(file_operations_counted(), 1);
    char back[8] = {};
    EXPECT_TRUE(read_file_at(fd, back, 6, 0));
    EXPECT_STREQ(back, "abcdef");
    EXPECT_EQ(file_operations_counted(), 1);
    arm_file_fault(0, FileFault::none, 0);
    EXPECT_TRUE(c.operation(fd, path));  // and without the fault it works
    ASSERT_TRUE(truncate_file(fd, 0));
    ASSERT_TRUE(write_file_at(fd, "abcdef", 6, 0));
  }
  close_file(fd);
}

}  // namespace
}  // namespace trelmon::platform
