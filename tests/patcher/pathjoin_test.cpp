// Joining Windows-style path texts.
#include "pathjoin.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A backslash joins the parts unless the base already ends in either separator. The added path's
// slashes become backslashes, but the base is kept as given. An absolute path, with a drive or
// rooted, replaces the base, and an empty base yields the path alone.
TEST(PathJoin, Cases) {
  struct Case {
    const char* base;
    const char* path;
    const char* joined;
  } cases[] = {
      {"D:\\Prod", ".manifest.hive", "D:\\Prod\\.manifest.hive"},
      {"D:\\Prod\\", "bin/x.dll", "D:\\Prod\\bin\\x.dll"},
      {"\\opt\\prod/", "log", "\\opt\\prod/log"},
      {"D:\\Prod", "E:\\Other", "E:\\Other"},
      {"D:\\Prod", "/abs/x", "\\abs\\x"},
      {"", "rel/x", "rel\\x"},
  };
  for (const Case& c : cases) {
    char out[256];
    EXPECT_EQ(path_join(out, sizeof(out), c.base, c.path), 1);
    EXPECT_STREQ(out, c.joined) << c.base << " + " << c.path;
  }
  // Too long: cut to 255 characters, reported.
  std::string base(250, 'a');
  char out[256];
  // 250 'a' plus the backslash plus "bcde" makes 255 characters, all that a 256-byte buffer holds
  // with its terminator. The cut is reported by returning 0.
  EXPECT_EQ(path_join(out, sizeof(out), base.c_str(), "bcdefgh"), 0);
  EXPECT_EQ(std::string(out), base + "\\bcde");

  char text[] = "C:/x/y";
  path_normalise(text);
  EXPECT_STREQ(text, "C:\\x\\y");
  // A drive letter makes "C:x" absolute even without a separator after it.
  EXPECT_TRUE(path_is_absolute("C:x"));
  EXPECT_TRUE(path_is_absolute("\\x"));
  EXPECT_FALSE(path_is_absolute("x\\y"));
}

}  // namespace
