/*
 * Checks the host queries under a temporary root: host names, including the override read from an
 * environment variable, thread and process ids, the wall clocks against each other and against the
 * C library, and the system directory and OS family.
 */
#include "platform/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <thread>

#include "temp_root.h"

namespace trelmon::platform {
namespace {

class HostName : public ::testing::Test {
 protected:
  // Clearing the host name override after each test keeps one test's value from leaking into the
  // next.
  void TearDown() override { ::unsetenv(kHostNameEnvironmentVariable); }
};

TEST_F(HostName, ShortNameStopsAtTheFirstDot) {
  ::setenv(kHostNameEnvironmentVariable, "alpha.example.org", 1);
  std::string name;
  ASSERT_TRUE(dns_host_name(name));
  EXPECT_EQ(name, "alpha.example.org");
  ASSERT_TRUE(short_host_name(name));
  EXPECT_EQ(name, "alpha");
}

TEST_F(HostName, EmptyOverrideMeansUnreadable) {
  ::setenv(kHostNameEnvironmentVariable, "", 1);
  std::string name;
  EXPECT_FALSE(dns_host_name(name));
  EXPECT_FALSE(short_host_name(name));
}

TEST_F(HostName, MachineNameIsReadable) {
  std::string name;
  ASSERT_TRUE(dns_host_name(name));
  EXPECT_FALSE(name.empty());
}

TEST(Host, ThreadIdsDifferAndProcessIdIsOurs) {
  uint32_t main_id = thread_id();
  uint32_t other_id = 0;
  std::thread([&] { other_id = thread_id(); }).join();
  EXPECT_NE(main_id, other_id);
  EXPECT_EQ(process_id(), static_cast<uint32_t>(::getpid()));
}

TEST(Host, ClocksAgree) {
  int64_t seconds = 0;
  int32_t millis = 0;
  unix_time_now(seconds, millis);
  uint64_t filetime = system_time_100ns();
  // The 100 ns count divided by 10^7 gives seconds since 1601, and subtracting 11644473600 moves
  // that to the Unix epoch. One second of slack covers the two clocks being read at slightly
  // different moments.
  int64_t from_filetime = static_cast<int64_t>(filetime / 10000000ULL) - 11644473600LL;
  EXPECT_LE(std::abs(from_filetime - seconds), 1);
  EXPECT_GE(millis, 0);
  EXPECT_LT(millis, 1000);
  LocalTime local = local_time_now();
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  EXPECT_EQ(local.year, parts.tm_year + 1900);
  EXPECT_GE(local.millisecond, 0);
  EXPECT_LT(local.millisecond, 1000);
}

TEST(Host, SystemDirectoryAndOsFamily) {
  testing::TempRoot root;
  EXPECT_EQ(system_directory(), root.path() + "/system32");
  EXPECT_EQ(os_family(), OsFamily::nt);
  ::setenv(kOsFamilyEnvironmentVariable, "9x", 1);
  EXPECT_EQ(os_family(), OsFamily::old);
  ::unsetenv(kOsFamilyEnvironmentVariable);
}

}  // namespace
}  // namespace trelmon::platform
