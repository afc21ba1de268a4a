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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(native_path(c.windows), c.native) << c.windows;
  }
}

}  // namespace
}  // namespace trelmon::platform
