/*
 * Exercises the file helpers on a fresh temporary root: directory creation, atomic writes,
 * replacing renames, reads, deletes and recursive removal. It also races two writers against a
 * reader that must only ever see one whole version of a file.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "temp_root.h"

namespace trelmon::platform {
namespace {

TEST(Files, CreateRenameDeleteAndRemoveTree) {
  testing::TempRoot root;
  const std::string dir = root.path() + "/a/b/c";
  ASSERT_TRUE(make_directories(dir));
  // Creating a directory that already exists still reports success.
  ASSERT_TRUE(make_directories(dir));  // existing is fine
  ASSERT_TRUE(write_file_atomically(dir + "/f", "one"));
  ASSERT_TRUE(write_file_atomically(dir + "/g", "two"));
  ASSERT_TRUE(rename_file(dir + "/g", dir + "/f"));  // replaces
  std::string content;
  ASSERT_TRUE(read_file(dir + "/f", content));
  EXPECT_EQ(content, "two");
  EXPECT_FALSE(file_exists(dir + "/g"));
  EXPECT_TRUE(delete_file(dir + "/f"));
  // A second delete of the same file reports failure.
  EXPECT_FALSE(delete_file(dir + "/f"));
  EXPECT_FALSE(read_file(dir + "/f", content));
  ASSERT_TRUE(write_file_atomically(dir + "/h", "x"));
  EXPECT_TRUE(remove_tree(root.path() + "/a"));
  EXPECT_FALSE(is_directory(root.path() + "/a"));
  // An atomic write does not create parent directories, so a path under a missing directory fails.
  EXPECT_FALSE(write_file_atomically(root.path() + "/missing/dir/f", "x"));
}

TEST(Files, ConcurrentAtomicWritesNeverShowAMix) {
  testing::TempRoot root;
  const std::string path = root.path() + "/value";
  // At 64 KiB per version, a read that caught part of one write and part of another would equal
  // neither string.
  const std::string a(64 * 1024, 'a');
  const std::string b(64 * 1024, 'b');
  ASSERT_TRUE(write_file_atomically(path, a));
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(write_file_atomically(path, t == 0 ? a : b));
    });
  }
  for (int i = 0; i < 200; ++i) {
    std::string seen;
    ASSERT_TRUE(read_file(path, seen));
    ASSERT_TRUE(seen == a || seen == b);
  }
  for (auto& w : writers) w.join();
}

}  // namespace
}  // namespace trelmon::platform
