/*
 * Drives the service manager through whole lifecycles under a temporary root: install, query,
 * start, stop and remove, with the error each step gives in the wrong state. The reaches helper
 * polls service_query until a state appears, because after a stop request the state changes only
 * once the process has ended.
 */
#include "platform/services.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/registry.h"
#include "temp_root.h"
#include "waiting.h"

namespace trelmon::platform {
namespace {

// Polls the state until it is the wanted one or 20 s passed.
bool reaches(const std::string& name, ServiceState wanted) {
  // Succeeds only when the query itself works and shows the wanted state; a failed query counts as
  // not yet.
  return testing::eventually(
      [&] {
        ServiceState state;
        return service_query(name, &state) == kServiceOk && state == wanted;
      },
      std::chrono::seconds(20));
}

TEST(ServiceManager, StatesFollowTheProcess) {
  testing::TempRoot root;
  ServiceState state;
  EXPECT_EQ(service_query("Sleeper", &state), kServiceDoesNotExist);
  EXPECT_EQ(service_start("Sleeper"), kServiceDoesNotExist);
  ASSERT_EQ(service_install("Sleeper", "/bin/sleep 60"), kServiceOk);
  // Service names ignore case, so a second install as "sleeper" collides with "Sleeper".
  EXPECT_EQ(service_install("sleeper", "/bin/true"), kServiceExists);

  ASSERT_EQ(service_query("Sleeper", &state), kServiceOk);
  EXPECT_EQ(state, ServiceState::stopped);
  EXPECT_EQ(service_stop("Sleeper"), kServiceNotActive);

  ASSERT_EQ(service_start("Sleeper"), kServiceOk);
  // sleep never reports itself running: it stays START_PENDING.
  ASSERT_EQ(service_query("SLEEPER", &state), kServiceOk);
  EXPECT_EQ(state, ServiceState::start_pending);
  EXPECT_EQ(service_start("Sleeper"), kServiceAlreadyRunning);
  // A service that is not stopped can be neither started again nor removed.
  EXPECT_EQ(service_remove("Sleeper"), kServiceAlreadyRunning);

  ASSERT_EQ(service_stop("Sleeper"), kServiceOk);
  // The stopped state is awaited because the sleep process ends some time after the request.
  EXPECT_TRUE(reaches("Sleeper", ServiceState::stopped));
  EXPECT_EQ(service_stop("Sleeper"), kServiceNotActive);
  EXPECT_EQ(service_remove("Sleeper"), kServiceOk);
  EXPECT_EQ(service_query("Sleeper", &state), kServiceDoesNotExist);
}

TEST(ServiceManager, ANameTooLongForTheServiceFilesIsRefusedAtInstall) {
  testing::TempRoot root;
  // Short enough for a registry key, too long for the service's files.
  const std::string name(245, 'S');
  // The error is the registry's kRegistryInvalidParameter, and nothing is left behind: the service
  // then does not exist.
  EXPECT_EQ(service_install(name, "/bin/true"), kRegistryInvalidParameter);
  ServiceState state;
  EXPECT_EQ(service_query(name, &state), kServiceDoesNotExist);
  EXPECT_EQ(service_install(std::string(240, 'S'), "/bin/true"), kServiceOk);
  // Queried in lower case, the 240-character name still finds the installed service.
  EXPECT_EQ(service_query(std::string(240, 's'), &state), kServiceOk);
}

TEST(ServiceManager, StopPendingWhileTheProcessOutlivesTheRequest) {
  testing::TempRoot root;
  // The shell ignores SIGTERM and ends only once the test lets it (file "go" in
  // its working directory, the system directory).
  ASSERT_EQ(service_install("Slow",
                            "/bin/sh -c \"trap '' TERM; touch ready; "
                            "while [ ! -e go ]; do sleep 0.05; done\""),
            kServiceOk);
  ASSERT_EQ(service_start("Slow"), kServiceOk);
  const std::string dir = system_directory();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!file_exists(dir + "/ready") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The ready file shows the trap is in place before the stop is sent. Stopping earlier could end
  // the shell before it ignores SIGTERM.
  ASSERT_TRUE(file_exists(dir + "/ready"));
  ASSERT_EQ(service_stop("Slow"), kServiceOk);
  ServiceState state;
  ASSERT_EQ(service_query("Slow", &state), kServiceOk);
  EXPECT_EQ(state, ServiceState::stop_pending);
  // While a stop is pending, another stop is refused with kServiceCannotAcceptControl.
  EXPECT_EQ(service_stop("Slow"), kServiceCannotAcceptControl);
  ASSERT_TRUE(write_file_atomically(dir + "/go", ""));
  EXPECT_TRUE(reaches("Slow", ServiceState::stopped));
}

TEST(ServiceManager, AStartThatCannotRunTheImageFails) {
  testing::TempRoot root;
  ASSERT_EQ(service_install("Broken", "D:\\missing\\svc.exe -x"), kServiceOk);
  // Install accepts the missing image, and the failure appears only at start, which leaves the
  // service stopped.
  EXPECT_EQ(service_start("Broken"), kServiceFileNotFound);
  ServiceState state;
  ASSERT_EQ(service_query("Broken", &state), kServiceOk);
  EXPECT_EQ(state, ServiceState::stopped);
}

}  // namespace
}  // namespace trelmon::platform
