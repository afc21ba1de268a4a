// detect from the command line: the tag it prints for each source of the directory.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "product_key.h"
#include "temp_root.h"
#include "test_io.h"

namespace {

namespace reg = trelmon::platform;
using trelmon::testing::CommandResult;

// Runs detect with the two variables set as given (nullptr: unset).
CommandResult detect(const char* ferrinHome, const char* systemDrive) {
  // Both variables are first removed from the inherited environment, so a nullptr case really runs
  // without them, while an empty string sets the variable to empty (the "empty variables" case).
  // The single quotes keep the backslashes of values such as D:\Fw from the shell.
  std::string command = "env -u FERRIN_HOME -u SystemDrive";
  if (ferrinHome != nullptr) command += std::string(" 'FERRIN_HOME=") + ferrinHome + "'";
  if (systemDrive != nullptr) command += std::string(" 'SystemDrive=") + systemDrive + "'";
  return trelmon::testing::run_command(command + " " + trelmon::testing::build_dir() + "/bin/detect");
}

// The exact and only output detect is expected to print for a suggested directory dir, the "?"
// included.
std::string tag(const std::string& dir) {
  return "<SETVAR var=installdir value=\"?" + dir + "\">";
}

// ASSERT_EQ in a void helper only returns from the helper, so a failed key creation skips setting
// the value but lets the calling case go on.
void storeInstallDir(uint32_t type, const std::string& data) {
  reg::RegistryKey* key = nullptr;
  ASSERT_EQ(reg::kRegistryOk, reg::registry_create_key(nullptr, trelmon::tools::kProductRegistryKey, &key));
  EXPECT_EQ(reg::kRegistryOk, reg::registry_set_value(key, trelmon::tools::kInstallDirValue, type,
                                                      data.data(), static_cast<uint32_t>(data.size())));
  reg::registry_close_key(key);
}

// none stores nothing, keyOnly creates the product key without the install-dir value, and value
// stores data with type.
enum class Stored { none, keyOnly, value };

// ferrinHome and systemDrive are passed straight to detect(): nullptr leaves the variable unset.
struct Case {
  const char* what;
  Stored stored;
  uint32_t type;
  std::string data;  // the value's bytes, terminator included
  const char* ferrinHome;
  const char* systemDrive;
  std::string suggested;
};

TEST(Detect, SuggestsRegisteredThenFrameworkThenDefaultDirectory) {
  // 1003 characters, so detect must read the value again at its full size rather than cut it.
  const std::string longDir = "F:/" + std::string(1000, 'd');  // beyond the first 256-byte buffer
  // A usable registered value wins over FERRIN_HOME, which wins over SystemDrive, then C:.
  // Variable paths get forward slashes and a fixed suffix, while a registered value comes back as
  // stored. An unterminated string, a DWORD, an empty value or a missing value all count as
  // unusable.
  const std::vector<Case> cases = {
      {"registered", Stored::value, reg::kRegString, std::string("E:/Prod", 8), "D:\\Fw", "Q:",
       "E:/Prod"},
      {"registered as stored", Stored::value, reg::kRegExpandString, std::string("E:\\Prod", 8),
       nullptr, nullptr, "E:\\Prod"},
      {"long registered", Stored::value, reg::kRegString, longDir + '\0', nullptr, nullptr, longDir},
      {"framework home", Stored::none, 0, "", "D:\\Fw", "Q:", "D:/Fw/KELDA/qzr/hub"},
      {"system drive", Stored::none, 0, "", nullptr, "Q:", "Q:/Orvik/Tovra/KELDA/qzr/hub"},
      {"nothing", Stored::none, 0, "", nullptr, nullptr, "C:/Orvik/Tovra/KELDA/qzr/hub"},
      {"empty variables", Stored::none, 0, "", "", "", "C:/Orvik/Tovra/KELDA/qzr/hub"},
      {"key without value", Stored::keyOnly, 0, "", "D:\\Fw", nullptr, "D:/Fw/KELDA/qzr/hub"},
      {"empty value", Stored::value, reg::kRegString, std::string(1, '\0'), "D:\\Fw", nullptr,
       "D:/Fw/KELDA/qzr/hub"},
      {"unterminated value", Stored::value, reg::kRegString, "E:/Prod", nullptr, nullptr,
       "C:/Orvik/Tovra/KELDA/qzr/hub"},
      {"number value", Stored::value, reg::kRegDword, std::string("\x01\x00\x00\x00", 4), "D:\\Fw",
       nullptr, "D:/Fw/KELDA/qzr/hub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new TempRoot for each case, made before anything is stored. The none cases expect no key
    // left from an earlier case.
    trelmon::testing::TempRoot root;
    if (c.stored == Stored::keyOnly) {
      reg::RegistryKey* key = nullptr;
      ASSERT_EQ(reg::kRegistryOk, reg::registry_create_key(nullptr, trelmon::tools::kProductRegistryKey, &key));
      reg::registry_close_key(key);
    } else if (c.stored == Stored::value) {
      storeInstallDir(c.type, c.data);
    }
    CommandResult r = detect(c.ferrinHome, c.systemDrive);
    EXPECT_EQ(0, r.code);
    // The whole output is compared, so any trailing newline or second tag fails the case.
    EXPECT_EQ(tag(c.suggested), r.out);  // one tag, no line end after it
  }
}

}  // namespace
