// Service and process control for the patch installer.
#include "service.h"

#include <string.h>
#include <time.h>

#include <string>

#include "feproto.h"
#include "platform/host.h"
#include "platform/named_events.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/services.h"

namespace plat = trelmon::platform;

static const struct svc_timing default_timing = {SVC_POLL_MS, SVC_START_POLLS, SVC_START_RETRY_MS,
                                                 SVC_STOP_PASSES};
static struct svc_timing timing = default_timing;

// Copies the caller's struct into the file-wide timing, so the caller's copy need not outlive the
// call; NULL puts the header's defaults back.
void svc_set_timing(const struct svc_timing *t) { timing = t != NULL ? *t : default_timing; }

static void pause_ms(int ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  // Splits milliseconds into whole seconds and nanoseconds: 1500 ms gives 1 s and 500000000 ns.
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep writes the time still left back into ts, so a sleep cut short by a signal resumes
  // for the remainder instead of starting the whole interval again.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

static int is_old_family(void) { return plat::os_family() == plat::OsFamily::old; }

// The count is fixed by SVC_POLL_MS and not by timing.poll_ms, so shortened tests keep the same
// number of polls and only pause less: 60 s gives 60 * 1000 / 500 = 120 polls. A zero or negative
// timeout gives 0.
static int stop_polls(int timeout_s) {
  // The multiplication is done in long, so a large timeout in seconds does not overflow int before
  // the division.
  return timeout_s > 0 ? static_cast<int>(static_cast<long>(timeout_s) * 1000 / SVC_POLL_MS) : 0;
}

int svc_event_exists(const char *lock) {
  plat::NamedEvent *event = NULL;
  // The open succeeds only while some process still holds the event. The handle is closed at once
  // because only its existence matters. A NULL lock counts as absent.
  if (lock == NULL || plat::named_event_open(lock, &event) != plat::kEventOk) return 0;
  plat::named_event_close(event);
  return 1;
}

int svc_signal_stop(const char *lock, int timeout_s) {
  const int polls = stop_polls(timeout_s);
  for (int pass = 0;; ++pass) {
    plat::NamedEvent *event = NULL;
    // The event is opened again on every pass, so an event already gone returns 1 even before the
    // first signal.
    if (lock == NULL || plat::named_event_open(lock, &event) != plat::kEventOk) return 1;
    // With 0 polls (timeout of zero or less), an existing event returns 0 without ever being
    // signalled. With 120 polls it is set 120 times, 500 ms apart, before giving up.
    if (pass >= polls) {
      plat::named_event_close(event);
      return 0;
    }
    plat::named_event_set(event);
    plat::named_event_close(event);
    pause_ms(timing.poll_ms);
  }
}

int svc_service_running(const char *service, const char *lock) {
  // The old family has no service manager, so running means the lock event exists.
  if (is_old_family()) return svc_event_exists(lock);
  // Read access to the manager is checked first, so a denial can be reported as -1 rather than as
  // a missing service.
  if (plat::service_manager_check(plat::ServiceAccess::read) == plat::kServiceAccessDenied) {
    return -1;
  }
  plat::ServiceState state;
  long rc = plat::service_query(service != NULL ? service : "", &state);
  if (rc == plat::kServiceAccessDenied) return -1;
  if (rc != plat::kServiceOk) return 0;
  // START_PENDING, RUNNING, PAUSED and every other state except STOPPED and STOP_PENDING count as
  // running.
  return state != plat::ServiceState::stopped && state != plat::ServiceState::stop_pending;
}

// Sends the stop control and polls for STOPPED: 1, 0, or -1 when access is denied.
static int control_stop(const char *service, int timeout_s) {
  // Full access is asked for here, because a stop control will be sent.
  long rc = plat::service_manager_check(plat::ServiceAccess::all);
  if (rc != plat::kServiceOk) {
    fe_log("ServiceStop: Failed to open SCM: %lu\n", static_cast<unsigned long>(rc));
    return rc == plat::kServiceAccessDenied ? -1 : 0;
  }
  plat::ServiceState state;
  rc = plat::service_query(service, &state);
  if (rc != plat::kServiceOk) {
    fe_log("ServiceStop: Failed to open service %s: %lu\n", service, static_cast<unsigned long>(rc));
    return rc == plat::kServiceAccessDenied ? -1 : 0;
  }
  rc = plat::service_stop(service);
  // Stopping a service that is not active counts as success, without any polling.
  if (rc == plat::kServiceNotActive) {
    fe_log("ServiceStop: Service is already stopped.\n");
    return 1;
  }
  if (rc != plat::kServiceOk) {
    fe_log("ServiceStop: Failed to stop due to error %lu\n", static_cast<unsigned long>(rc));
    return rc == plat::kServiceAccessDenied ? -1 : 0;
  }
  const int polls = stop_polls(timeout_s);
  // State is seeded to STOP_PENDING. With 0 polls the loop never runs and the result is 0, and a
  // failed query leaves it there too, so only a STOPPED state that was actually seen returns 1.
  state = plat::ServiceState::stop_pending;
  for (int i = 0; i < polls && state != plat::ServiceState::stopped; ++i) {
    pause_ms(timing.poll_ms);
    if (plat::service_query(service, &state) != plat::kServiceOk) {
      state = plat::ServiceState::stop_pending;
      break;
    }
  }
  return state == plat::ServiceState::stopped;
}

int svc_service_stop(const char *service, const char *lock, int timeout_s) {
  if (service == NULL) service = "";
  fe_log("ServiceStop: Stopping %s, timeout=%d sec\n", service, timeout_s);
  // The old family asks the application to stop through its event. The others go through the
  // service manager.
  int result = is_old_family() ? svc_signal_stop(lock, timeout_s) : control_stop(service, timeout_s);
  // A reported success is checked once more. If the service still looks running, the result
  // becomes 0 and turns into 1 only when one of SVC_STOP_RECHECKS later looks sees it stopped. A
  // recheck that returns -1 counts as not stopped. A -1 from the stop itself skips this and is
  // returned as it is.
  if (result >= 0 && svc_service_running(service, lock) == 1) {
    result = 0;
    for (int attempt = 1; attempt <= SVC_STOP_RECHECKS; ++attempt) {
      pause_ms(timing.poll_ms);
      fe_log("ServiceSTop: %d Checking if service %s has stopped: ", attempt, service);
      int running = svc_service_running(service, lock);
      // "True" means the service is no longer running.
      fe_log("%s\n", running == 0 ? "True" : "False");
      if (running == 0) {
        result = 1;
        break;
      }
    }
  }
  fe_log("ServiceStop: %s\n", result == 1 ? "SUCCESS" : "FAILED");
  return result;
}

// The old family: run the service's RunServices command line.
static int start_from_run_services(const char *service) {
  plat::RegistryKey *key = NULL;
  if (plat::registry_open_key(NULL, "Software\\Microsoft\\Windows\\CurrentVersion\\RunServices",
                              plat::RegistryAccess::read, &key) != plat::kRegistryOk) {
    fe_log("Failed to open RunServices registry key.\n");
    return 0;
  }
  char command[SVC_NAME_MAX + 1] = "";
  // Asking for SVC_NAME_MAX bytes leaves the buffer's last byte for the terminator written below.
  uint32_t size = SVC_NAME_MAX;  // the value may take 255 bytes; one more keeps a NUL
  uint32_t type = 0;
  long rc = plat::registry_query_value(key, service, &type, command, &size);
  plat::registry_close_key(key);
  if (rc != plat::kRegistryOk || (type != plat::kRegString && type != plat::kRegExpandString)) {
    fe_log("Failed to query RunServices value `%s'. Is the service registered?\n", service);
    return 0;
  }
  // The value may come without a terminator. The byte after the returned size is cleared, clamped
  // to the buffer: size 40 gives command[40], and 300 gives command[255].
  command[size < sizeof command ? size : sizeof command - 1] = '\0';
  std::string system_dir = plat::system_directory();
  fe_log("Windows system directory is: %s\n", system_dir.c_str());
  fe_log("Got service path for %s: %s\n", service, command);
  plat::ProcessOptions options;
  options.working_directory = system_dir;
  options.inherit_std_handles = false;
  int pid = 0;
  // Success only means the process was created. Whether the service then keeps running is not
  // checked.
  rc = plat::process_start(command, options, &pid);
  if (rc != plat::kProcessOk) {
    fe_log("CreateProcess failed to start service. Error %#x\n", static_cast<unsigned>(rc));
    return 0;
  }
  fe_log("Service started: PID %lu\n", static_cast<unsigned long>(pid));
  return 1;
}

int svc_service_start(const char *install_dir, const char *service, const char *lock) {
  (void)install_dir;
  (void)lock;
  if (service == NULL) service = "";
  if (is_old_family()) return start_from_run_services(service);
  long rc = plat::service_manager_check(plat::ServiceAccess::all);
  if (rc != plat::kServiceOk) {
    fe_log("ServiceStart: Failed to open SCM: %lu\n", static_cast<unsigned long>(rc));
    return 0;
  }
  plat::ServiceState state;
  rc = plat::service_query(service, &state);
  if (rc != plat::kServiceOk) {
    fe_log("ServiceStart: Failed to open service %s: %lu\n", service, static_cast<unsigned long>(rc));
    return 0;
  }
  // Any failure of the first request, "already running" included, gets one retry after
  // start_retry_ms (5 s by default). The second error replaces the first.
  long err = plat::service_start(service);
  if (err != plat::kServiceOk) {
    pause_ms(timing.start_retry_ms);
    err = plat::service_start(service);
  }
  long query = plat::service_query(service, &state);
  // Polls up to start_polls times, a query and then a pause each time, for as long as the service
  // stays START_PENDING: 1800 polls × 500 ms is 15 minutes.
  if (query == plat::kServiceOk && state == plat::ServiceState::start_pending) {
    for (int i = 0; i < timing.start_polls; ++i) {
      query = plat::service_query(service, &state);
      if (query != plat::kServiceOk || state != plat::ServiceState::start_pending) break;
      pause_ms(timing.poll_ms);
    }
    if (query == plat::kServiceOk && state == plat::ServiceState::running) return 1;
    if (query == plat::kServiceOk && state == plat::ServiceState::start_pending) {
      fe_log("ServiceStart: Timeout waiting for service start.\n");
      return 0;
    }
    // It left START_PENDING but not for RUNNING: it ended while starting.
    err = query != plat::kServiceOk ? query : plat::kServiceNotActive;
  } else if (err == plat::kServiceOk) {
    // Started and already past START_PENDING: what counts is where it is now.
    if (query == plat::kServiceOk && state == plat::ServiceState::running) return 1;
    // A start that was accepted but finds the service neither running nor pending is reported with
    // the query's error, or with kServiceNotActive when the query itself worked.
    err = query != plat::kServiceOk ? query : plat::kServiceNotActive;
  } else if (err == plat::kServiceAlreadyRunning) {
    fe_log("ServiceStart: Service is already running.\n");
    return 1;
  }
  fe_log("ServiceStart: Failed to start due to error %lu\n", static_cast<unsigned long>(err));
  return 0;
}

int svc_stop_product(char *lock, const char *long_name, const char *service, int *was_service,
                     int *ok) {
  // Defaults: not a service, and stopped. A NULL or empty lock skips the loop and returns 0 with
  // these.
  if (was_service != NULL) *was_service = 0;
  if (ok != NULL) *ok = 1;
  int passes = 0;
  while (lock != NULL && lock[0] != '\0') {
    // Passes are counted before each one. Entering the loop a sixth time (with 5 passes) means the
    // event survived them all.
    if (passes++ >= timing.stop_passes) {
      // The event outlived every pass: the product did not stop.
      if (ok != NULL) *ok = 0;
      break;
    }
    int outcome;
    int running = svc_service_running(service, lock);
    if (running < 0) {
      fe_message("Insufficient permissions to determine if %s is running. Please change to a user "
                 "with sufficient permissions and try again.\n",
                 long_name);
      // Returns at once and leaves lock untouched, so the caller can tell the stop never finished.
      return 2;
    }
    if (running == 1) {
      if (was_service != NULL) *was_service = 1;
      fe_message("%s is running as a service. Stopping...\n", long_name);
      outcome = svc_service_stop(service, lock, SVC_STOP_TIMEOUT);
      if (outcome < 0) {
        fe_message("Insufficient permissions to stop %s\n. Installation failed. Please change to "
                   "a user with sufficient permissions and try again.\n",
                   long_name);
        return 2;
      }
      fe_message("%s %s.\n", long_name, outcome == 1 ? "has stopped" : "failed to stop");
      fe_set_var("RESTARTSERVICE", outcome == 1 ? "y" : "n");
    } else {
      fe_message("%s is not running as a service.\n", long_name);
      fe_log("Checking for process via lock `%s'\n", lock);
      outcome = 1;
      if (svc_event_exists(lock)) {
        fe_message("%s is running as an application. Stopping...\n", long_name);
        outcome = svc_signal_stop(lock, SVC_STOP_TIMEOUT);
        fe_message("%s %s.\n", long_name, outcome == 1 ? "has stopped" : "failed to stop");
      }
    }
    // Once one pass fails, *ok stays 0 even if a later pass stops the product.
    if (outcome != 1 && ok != NULL) *ok = 0;
    // Clearing lock in place is the only way the loop ends other than running out of passes. The
    // caller then sees an empty lock.
    if (!svc_event_exists(lock)) lock[0] = '\0';
  }
  return 0;
}
