/*
 * Checks how native_path turns Windows-style paths into native ones. Drive-letter paths land under
 * the test root's drives directory with the letter upper-cased. A leading backslash or slash stays
 * a native absolute path, and other paths only have their separators changed. Dot segments are
 * resolved only inside drive paths and never climb past the drive root.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "temp_root.h"

namespace trelmon::platform {
namespace {

TEST(NativePath, MapsWindowsFormsOntoTheRoot) {
  testing::TempRoot root;
  const std::string r = root.path();
  struct Case {
    const char* windows;
    std::string native;
  } cases[] = {
      {"D:\\Prod\\bin\\x", r + "/drives/D/Prod/bin/x"},
      {"c:/mixed\\seps", r + "/drives/C/mixed/seps"},
      {"C:rel", r + "/drives/C/rel"},
      {"C:", r + "/drives/C"},
      {"\\opt\\prod\\bin\\x", "/opt/prod/bin/x"},
      {"/opt/prod", "/opt/prod"},
      {"relative\\dir\\f.cfg", "relative/dir/f.cfg"},
      {"", ""},
      {"1:\\notadrive", "1:/notadrive"},
      {"D:\\", r + "/drives/D/"},
      {"D:\\Prod\\", r + "/drives/D/Prod/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(native_path(c.windows), c.native) << c.windows;
  }
}

TEST(NativePath, ResolvesDotsInDrivePathsNeverAboveTheDriveRoot) {
  testing::TempRoot root;
  const std::string d = root.path() + "/drives/D";
  struct Case {
    const char* windows;
    std::string native;
  } cases[] = {
      {"D:\\..\\x", d + "/x"},
      {"D:\\..\\..\\..\\..\\etc\\passwd", d + "/etc/passwd"},
      {"D:..\\x", d + "/x"},
      {"D:\\a\\.\\b\\..\\c", d + "/a/c"},
      {"D:\\a\\\\b//c", d + "/a/b/c"},
      {"D:\\a\\..", d + "/"},
      {"D:\\a\\..\\..\\", d + "/"},
      // Native absolute and relative paths keep their meaning.
      {"\\opt\\..\\x", "/opt/../x"},
      {"rel\\..\\x", "rel/../x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(native_path(c.windows), c.native) << c.windows;
  }
}

}  // namespace
}  // namespace trelmon::platform
