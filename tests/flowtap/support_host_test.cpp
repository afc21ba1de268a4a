/*
 * Pins small host helpers: the message each exception type carries and keeps when copied, how
 * getHostName trims the machine name set through platform::kHostNameEnvironmentVariable into a
 * caller's buffer, the bounds and null handling of copyString, and that currentTimeMillis tracks
 * the wall clock in 32-bit wrapping arithmetic.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>

#include "platform/host.h"
#include "binding/Exception.h"
#include "support/HostUtilities.h"

namespace trelmon::domains::mb::userexit {
namespace {

TEST(Exceptions, CarryTheirMessagesAndCopy) {
  EXPECT_STREQ(Exception().getMessage(), "");
  EXPECT_STREQ(SymbolNotFoundException("WOKA_track").getMessage(), "WOKA_track");
  EXPECT_STREQ(LoggerUninitializedException().getMessage(), "Logger not initialized");
  EXPECT_STREQ(UserExitShuttingDownException().getMessage(), "FlowTap is shutting down");
  try {
    throw SymbolNotFoundException("QAVOCommon_IncrementSharedSeqNo");
  } catch (const Exception& caught) {
    Exception copy = caught;
    EXPECT_STREQ(copy.getMessage(), "QAVOCommon_IncrementSharedSeqNo");
  }
}

class HostNameTest : public ::testing::Test {
 protected:
  // Unsets the override so that a name set here does not reach later tests.
  void TearDown() override { ::unsetenv(platform::kHostNameEnvironmentVariable); }
  static std::string hostName(const char* machine, int size) {
    if (machine != nullptr) {
      ::setenv(platform::kHostNameEnvironmentVariable, machine, 1);
    } else {
      ::setenv(platform::kHostNameEnvironmentVariable, "", 1);  // unreadable
    }
    char buffer[80];
    // The 'X' fill makes buffer[size] a sentinel: any write past the first size bytes replaces it.
    std::memset(buffer, 'X', sizeof buffer);
    getHostName(buffer, size);
    EXPECT_EQ(buffer[size], 'X') << "wrote past the buffer";
    return buffer;
  }
};

TEST_F(HostNameTest, CutsAtTheFirstDotAndAtSizeMinusOne) {
  struct Case {
    const char* machine;
    int size;
    const char* expected;
  } cases[] = {
      {"brokerhost.example.org", 64, "brokerhost"},
      {"brokerhost.example.org", 8, "brokerh"},  // the dot is never seen
      {"abc.def", 8, "abc"},
      {"plain", 64, "plain"},
      {nullptr, 64, "[HostnameUnknown]"},
      {nullptr, 8, "[Hostna"},
      {"anything", 1, ""},
  };
  // Copying stops at size - 1 characters, so with 8 the dot in brokerhost is past the cut; an
  // empty value counts as unreadable and gives the placeholder, which is cut the same way.
  for (const Case& c : cases) {
    EXPECT_EQ(hostName(c.machine, c.size), c.expected) << (c.machine ? c.machine : "(unreadable)");
  }
}

TEST_F(HostNameTest, IgnoresNullBufferAndSizeBelowOne) {
  getHostName(nullptr, 10);
  char buffer[4] = {'a', 'b', 'c', '\0'};
  getHostName(buffer, 0);
  EXPECT_STREQ(buffer, "abc");
}

// A null source still empties the buffer, while size 0 or a null destination writes nothing.
TEST(CopyString, BoundsAndNulls) {
  char buffer[8];
  copyString(buffer, "abcdefghij", 8);
  EXPECT_STREQ(buffer, "abcdefg");
  copyString(buffer, "abc", 1);
  EXPECT_STREQ(buffer, "");
  std::strcpy(buffer, "keep");
  copyString(buffer, nullptr, 8);
  EXPECT_STREQ(buffer, "");
  std::strcpy(buffer, "keep");
  copyString(buffer, "x", 0);
  EXPECT_STREQ(buffer, "keep");
  copyString(nullptr, "x", 8);  // must not crash
}

TEST(CurrentTimeMillis, FollowsTheWallClockInWrappingArithmetic) {
  // Whole seconds times 1000, wrapped to 32 bits; the sub-second part and the time between the
  // calls put now up to about a second ahead, and unsigned subtraction keeps that gap small across
  // a wrap.
  uint32_t expected = static_cast<uint32_t>(std::time(nullptr)) * 1000u;
  uint32_t now = currentTimeMillis();
  // Within two seconds of the wall clock, modulo 2^32.
  EXPECT_LT(static_cast<uint32_t>(now - expected), 2000u);
}

}  // namespace
}  // namespace trelmon::domains::mb::userexit
