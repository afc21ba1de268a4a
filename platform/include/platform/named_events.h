// Named events shared between processes: one process creates and holds the event,
// others find it by name and set it.
//
// An event exists exactly while some process holds it open: the holder's lock on
// the event's file under <root>/events is dropped by the kernel when the holder
// ends, however it ends (SIGKILL included). Setting the event marks the file, and
// a holder waiting on it wakes at once (the file is watched). Names are
// case-sensitive, as Windows object names are; "Global\" is part of the name.
#pragma once
#include <stdint.h>

#include <string>

#include "platform/api.h"

namespace trelmon::platform {

inline constexpr long kEventOk = 0;
inline constexpr long kEventNotFound = 2;        // no process holds an event of that name
inline constexpr long kEventAccessDenied = 5;    // the events directory cannot be used
inline constexpr long kEventInvalidName = 87;    // empty, or too long for a file name
inline constexpr long kEventWaitTimeout = 258;   // the wait ended without the event set
inline constexpr const char* kGlobalEventPrefix = "Global\\";

struct NamedEvent;

// Creates the event, or opens it when some process holds it already. A new event
// starts not set (a manual-reset event: it stays set until reset).
TRELMON_PLATFORM_API long named_event_create(const std::string& name, NamedEvent** event);
// Opens an event some process holds: the plain name first, then "Global\" + name.
// 2 when neither exists.
TRELMON_PLATFORM_API long named_event_open(const std::string& name, NamedEvent** event);
// Releases this handle; the event ends when the last holder lets go.
TRELMON_PLATFORM_API void named_event_close(NamedEvent* event);

TRELMON_PLATFORM_API long named_event_set(NamedEvent* event);
TRELMON_PLATFORM_API long named_event_reset(NamedEvent* event);
TRELMON_PLATFORM_API bool named_event_is_set(NamedEvent* event);
// Waits until the event is set (0) or timeout_ms passed (258). A signal delivered
// to the process ends the wait early with 258, so callers can check their flags.
TRELMON_PLATFORM_API long named_event_wait(NamedEvent* event, uint32_t timeout_ms);

}  // namespace trelmon::platform
