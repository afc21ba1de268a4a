// Stopping and restarting the product: its lock event, its service, and the old
// family's RunServices list. Log lines go to the front end's log channel, messages
// to the user (feproto.h).
#pragma once

#define SVC_STOP_TIMEOUT 60     // seconds the product gets to stop
#define SVC_POLL_MS 500         // interval of every poll and signal
#define SVC_START_POLLS 1800    // START_PENDING polls at most (15 minutes)
#define SVC_START_RETRY_MS 5000 // pause before the second start request
#define SVC_STOP_RECHECKS 3     // looks at a service still running after its stop
#define SVC_STOP_PASSES 5       // passes of the stop-product loop at most
#define SVC_NAME_MAX 255        // longest RunServices command line read

// The pace of the operations; tests shorten it. The number of polls and signals
// is always timeout * 1000 / SVC_POLL_MS; only the pause between them changes.
struct svc_timing {
  int poll_ms;         // pause between polls and signals (SVC_POLL_MS)
  int start_polls;     // START_PENDING polls at most (SVC_START_POLLS)
  int start_retry_ms;  // pause before the second start request (SVC_START_RETRY_MS)
  int stop_passes;     // passes of the stop-product loop at most (SVC_STOP_PASSES)
};
// NULL restores the defaults.
void svc_set_timing(const struct svc_timing *timing);

// 1 when some process holds the event lock or "Global\" + lock, else 0.
int svc_event_exists(const char *lock);
// Sets the event every poll until it is gone: 1 when gone within
// timeout * 1000 / SVC_POLL_MS signals, else 0.
int svc_signal_stop(const char *lock, int timeout_s);
// 1 when the service is in any state but STOPPED and STOP_PENDING (old family: the
// event exists), 0 when not or on a failure, -1 when access to the service manager
// is denied.
int svc_service_running(const char *service, const char *lock);
// Stops the service and waits for it: 1 stopped (or already stopped), 0 not
// stopped, -1 access denied.
int svc_service_stop(const char *service, const char *lock, int timeout_s);
// Starts the service and waits while it is START_PENDING: 1 running (or already
// running), 0 failed. install_dir is not used.
int svc_service_start(const char *install_dir, const char *service, const char *lock);
// The driver's stop step: stops the product whether it runs as a service or as an
// application, while its lock event exists, for SVC_STOP_PASSES passes at most.
// lock is cleared once the event is gone. *was_service is set when it ran as a
// service (and SETVAR RESTARTSERVICE answered y or n); *ok is 1 when it stopped.
// 0, or 2 after a permissions message (the run then ends with exit code 2).
int svc_stop_product(char *lock, const char *long_name, const char *service, int *was_service,
                     int *ok);
