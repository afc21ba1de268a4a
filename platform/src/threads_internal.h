// Shared between the threads, storage and thread-end parts of the threads module.
#pragma once
#include "platform/threads.h"

namespace trelmon::platform::detail {

// Arms the thread-end notification on the calling thread (idempotent) and records
// the layer's own thread object for it, if any. False when memory runs out.
bool watch_current_thread(NativeThread* self);
// The layer's object of the calling thread; null for threads it did not create.
NativeThread* current_native_thread();
// Called by the thread-end path for a thread created by this layer, after the
// notifications ran: publishes its end.
void native_thread_ended(NativeThread* self);

}  // namespace trelmon::platform::detail
