/*
 * Embeds a version resource in this test program with TRELMON_VERSION_RESOURCE and reads it back
 * through /proc/self/exe, checking its one translation pair and a string lookup. Then checks that
 * files without such a resource read as having none.
 */
#include "platform/version_resource.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "temp_root.h"

TRELMON_VERSION_RESOURCE("040904b0", "9.8.7-test");

namespace trelmon::platform {
namespace {

TEST(VersionResource, ReadsTheResourceEmbeddedInThisProgram) {
  VersionInfo info;
  ASSERT_TRUE(version_info_read("/proc/self/exe", info));
  auto pairs = version_translations(info);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, 0x0409);
  EXPECT_EQ(pairs[0].second, 0x04b0);
  std::string value;
  // The hex part is written in upper case here but still matches the lower-case declaration.
  ASSERT_TRUE(version_query_string(info, "\\StringFileInfo\\040904B0\\productversion", value));
  EXPECT_EQ(value, "9.8.7-test");
  EXPECT_FALSE(version_query_string(info, "\\StringFileInfo\\040904b0\\FileVersion", value));
}

TEST(VersionResource, FilesWithoutOneAnswerNone) {
  testing::TempRoot root;
  const std::string text = root.path() + "/plain.txt";
  ASSERT_TRUE(write_file_atomically(text, "TRVERSION1\n\\VarFileInfo\\Translation=040904b0\n"));
  const std::string truncated_elf = root.path() + "/short.elf";
  ASSERT_TRUE(write_file_atomically(truncated_elf, std::string("\x7f" "ELF\x02\x01\x01", 7)));
  VersionInfo info;
  for (const std::string& path : {text, truncated_elf, std::string("/bin/sh"), root.path() + "/none"}) {
    EXPECT_FALSE(version_info_read(path, info)) << path;
    // info is reused across paths, so each failed read must leave it with no translations.
    EXPECT_TRUE(version_translations(info).empty());
  }
}

}  // namespace
}  // namespace trelmon::platform
