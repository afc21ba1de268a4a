/*
 * Tests the service-control helpers against the built product, run either as a registered service
 * or as a plain process holding a named lock. FeCapture records what the helpers print and log,
 * and the tests compare that text exactly. SetUp shortens the helpers' timings. TearDown resets
 * the timings, stops any service left running and kills any application still unreaped, so no test
 * inherits another's state.
 */
#include "service.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fe_capture.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/named_events.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "temp_root.h"
#include "waiting.h"

namespace plat = trelmon::platform;

namespace {

// The service name passed to the helpers. The lock name is given to the product with --lock, and
// svc_event_exists looks it up.
const char kService[] = "TrelProd";
const char kLock[] = "ProdLock";

using trelmon::testing::eventually;

std::string product() { return trelmon::testing::build_dir() + "/bin/product"; }

// A fresh root, short pauses, and the product registered as a service; whatever the
// test started is stopped at the end.
class ServiceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::file_exists(product())) << product();
    // Short timings keep the bounded waits quick. TearDown resets them by passing NULL.
    struct svc_timing fast = {20, 50, 20, 3};
    svc_set_timing(&fast);
  }
  void TearDown() override {
    ::unsetenv("TRELMON_OS_FAMILY");
    svc_set_timing(NULL);
    // The service is stopped only if the query succeeds and reports a state other than stopped.
    // The test then polls until the stop has taken effect.
    plat::ServiceState state;
    if (plat::service_query(kService, &state) == plat::kServiceOk &&
        state != plat::ServiceState::stopped) {
      plat::service_stop(kService);
      EXPECT_TRUE(eventually([] {
        plat::ServiceState s;
        return plat::service_query(kService, &s) == plat::kServiceOk &&
               s == plat::ServiceState::stopped;
      }));
    }
    // app_pid_ is positive only while an application from start_application has not been reaped by
    // wait_application. SIGKILL followed by waitpid leaves no zombie behind.
    if (app_pid_ > 0) {
      ::kill(app_pid_, SIGKILL);
      ::waitpid(app_pid_, NULL, 0);
    }
  }
  void install(const std::string& options) {
    // The product path is quoted. The options are appended right after the lock name, so callers
    // start them with a space.
    ASSERT_EQ(plat::service_install(kService, "\"" + product() + "\" --lock " + kLock + options),
              plat::kServiceOk);
  }
  // The product as a plain application, holding its lock.
  void start_application(const std::string& options) {
    ASSERT_EQ(plat::process_start("\"" + product() + "\" --lock " + kLock + options,
                                  plat::ProcessOptions(), &app_pid_),
              plat::kProcessOk);
    // This waits until the product has created its lock event, so a stop that follows cannot race
    // a product that does not yet hold the lock.
    ASSERT_TRUE(eventually([] { return svc_event_exists(kLock) == 1; }));
  }
  int wait_application() {
    // 999 stays in code only if process_wait fails. Resetting app_pid_ keeps TearDown from killing
    // a pid that was already reaped.
    uint32_t code = 999;
    EXPECT_EQ(plat::process_wait(app_pid_, &code), plat::kProcessOk);
    app_pid_ = -1;
    return static_cast<int>(code);
  }

  trelmon::testing::TempRoot root_;
  int app_pid_ = -1;
};

TEST_F(ServiceControl, StoppingAStoppedServiceSucceedsWithoutRechecks) {
  install("");
  FeCapture fe;
  // The service is installed but never started, so the helper returns 1 at once. Its log shows the
  // 60-second timeout but no polling.
  EXPECT_EQ(svc_service_stop(kService, kLock, 60), 1);
  EXPECT_EQ(fe.log(),
            "ServiceStop: Stopping TrelProd, timeout=60 sec\n"
            "ServiceStop: Service is already stopped.\n"
            "ServiceStop: SUCCESS\n");
}

TEST_F(ServiceControl, AServiceIsStoppedAndStartedAgain) {
  install("");
  {
    FeCapture fe;
    ASSERT_EQ(svc_service_start("D:\\Prod", kService, kLock), 1);
    EXPECT_EQ(fe.log(), "");
  }
  EXPECT_EQ(svc_service_running(kService, kLock), 1);
  EXPECT_EQ(svc_event_exists(kLock), 1);

  FeCapture fe;
  char lock[] = "ProdLock";
  int was_service = 0;
  int ok = 0;
  // On a stop through the service manager, the lock buffer is emptied and RESTARTSERVICE is set so
  // the service can be brought back later.
  ASSERT_EQ(svc_stop_product(lock, "Prod", kService, &was_service, &ok), 0);
  EXPECT_EQ(was_service, 1);
  EXPECT_EQ(ok, 1);
  EXPECT_STREQ(lock, "");
  EXPECT_EQ(fe.out(),
            "<MESSAGE 'Prod is running as a service. Stopping...\n'>\n"
            "<MESSAGE 'Prod has stopped.\n'>\n"
            "<SETVAR var=\"RESTARTSERVICE\" value='y'>\n");
  EXPECT_EQ(svc_service_running(kService, kLock), 0);
  EXPECT_EQ(svc_event_exists(kLock), 0);

  // Started while running: the second request is refused and that is success.
  ASSERT_EQ(svc_service_start("D:\\Prod", kService, kLock), 1);
  // A start request while the service runs is refused, yet the helper still returns 1.
  EXPECT_EQ(svc_service_start("D:\\Prod", kService, kLock), 1);
  EXPECT_NE(fe.log().find("ServiceStart: Service is already running.\n"), std::string::npos);
}

TEST_F(ServiceControl, AnApplicationIsSignalledUntilItEnds) {
  start_application(" --ignore-sets 2");  // needs the third signal
  FeCapture fe;
  char lock[] = "ProdLock";
  // was_service starts at 1 so the test proves the helper writes 0 when no service is running.
  int was_service = 1;
  int ok = 0;
  ASSERT_EQ(svc_stop_product(lock, "Prod", kService, &was_service, &ok), 0);
  EXPECT_EQ(was_service, 0);
  EXPECT_EQ(ok, 1);
  EXPECT_STREQ(lock, "");
  EXPECT_EQ(fe.out(),
            "<MESSAGE 'Prod is not running as a service.\n'>\n"
            "<MESSAGE 'Prod is running as an application. Stopping...\n'>\n"
            "<MESSAGE 'Prod has stopped.\n'>\n");
  EXPECT_EQ(fe.log(), "Checking for process via lock `ProdLock'\n");
  EXPECT_EQ(wait_application(), 0);
}

TEST_F(ServiceControl, AProductThatNeverStopsEndsTheBoundedLoopAsNotStopped) {
  start_application(" --ignore-sets -1");
  struct svc_timing fast = {2, 50, 20, 2};  // two passes of 120 signals
  svc_set_timing(&fast);
  FeCapture fe;
  char lock[] = "ProdLock";
  int was_service = 0;
  // ok starts at 1 so the failure must write 0. The lock name stays in the buffer because the
  // product still holds it.
  int ok = 1;
  ASSERT_EQ(svc_stop_product(lock, "Prod", kService, &was_service, &ok), 0);
  EXPECT_EQ(ok, 0);
  EXPECT_STREQ(lock, "ProdLock");
  std::string out = fe.out();
  size_t first = out.find("Prod failed to stop.\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("Prod failed to stop.\n", first + 1), std::string::npos);
  EXPECT_EQ(svc_event_exists(kLock), 1);
}

TEST_F(ServiceControl, AServiceStuckInStartPendingTimesOut) {
  install(" --stay-start-pending");
  FeCapture fe;
  // The start times out and returns 0, but the service is left in start_pending rather than rolled
  // back.
  EXPECT_EQ(svc_service_start("D:\\Prod", kService, kLock), 0);
  EXPECT_EQ(fe.log(), "ServiceStart: Timeout waiting for service start.\n");
  plat::ServiceState state;
  ASSERT_EQ(plat::service_query(kService, &state), plat::kServiceOk);
  EXPECT_EQ(state, plat::ServiceState::start_pending);
  // START_PENDING counts as running for the stop step.
  EXPECT_EQ(svc_service_running(kService, kLock), 1);
}

TEST_F(ServiceControl, StartFailuresAreLoggedWithTheirError) {
  FeCapture fe;
  // An unknown service fails when it is opened. An installed service whose binary is missing fails
  // when it is started. Both return 0 and log their error code.
  EXPECT_EQ(svc_service_start("D:\\Prod", "NoSuchService", kLock), 0);
  ASSERT_EQ(plat::service_install("Broken", "D:\\missing.exe"), plat::kServiceOk);
  EXPECT_EQ(svc_service_start("D:\\Prod", "Broken", kLock), 0);
  EXPECT_EQ(fe.log(),
            "ServiceStart: Failed to open service NoSuchService: 1060\n"
            "ServiceStart: Failed to start due to error 2\n");
}

TEST_F(ServiceControl, DeniedAccessEndsTheStopStepWithCode2) {
  install("");
  const std::string services = root_.path() + "/services";
  ASSERT_TRUE(plat::make_directories(services));
  // Mode 0 on the services directory makes queries fail for a non-root caller.
  ASSERT_EQ(::chmod(services.c_str(), 0), 0);
  // The check runs in a forked child so that setuid cannot affect the test process. Exit codes 90
  // and 91 mark setup or expectation failures, which keeps them apart from the expected 2.
  pid_t child = ::fork();
  if (child == 0) {
    // As root the mode bits do not bind: become an ordinary user.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(90);
    FeCapture fe;
    char lock[] = "ProdLock";
    int was_service = 0;
    int ok = 1;
    int rc = svc_stop_product(lock, "Prod", kService, &was_service, &ok);
    bool message = fe.out().find("Insufficient permissions to determine if Prod is running.") !=
                   std::string::npos;
    ::_exit(svc_service_running(kService, kLock) == -1 && message ? rc : 91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(services.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST_F(ServiceControl, TheOldFamilyStartsFromRunServicesAndStopsThroughTheEvent) {
  ::setenv("TRELMON_OS_FAMILY", "9x", 1);
  plat::RegistryKey* key = NULL;
  ASSERT_EQ(plat::registry_create_key(NULL, "Software\\Microsoft\\Windows\\CurrentVersion\\RunServices",
                                      &key),
            plat::kRegistryOk);
  plat::registry_set_string(key, kService, "\"" + product() + "\" --lock " + kLock);
  plat::registry_close_key(key);
  ASSERT_TRUE(plat::make_directories(plat::system_directory()));
  FeCapture fe;
  EXPECT_EQ(svc_service_start("D:\\Prod", "Unregistered", kLock), 0);
  ASSERT_EQ(svc_service_start("D:\\Prod", kService, kLock), 1) << fe.log();
  std::string log = fe.log();
  size_t at = log.find("Service started: PID ");
  ASSERT_NE(at, std::string::npos) << log;
  // 21 is the length of "Service started: PID ", so atoi reads the number that follows. The test
  // stores it so it can wait for the application, and TearDown can kill it if needed.
  app_pid_ = atoi(log.c_str() + at + 21);
  EXPECT_NE(log.find("Failed to query RunServices value `Unregistered'. Is the service registered?\n"),
            std::string::npos);
  EXPECT_TRUE(eventually([] { return svc_service_running(kService, kLock) == 1; }));
  // The stop on this family works through the lock event, and the application then exits with 0.
  EXPECT_EQ(svc_service_stop(kService, kLock, 60), 1);
  EXPECT_EQ(wait_application(), 0);
}

}  // namespace
