// Thread records, creation, join and detach, cancellation, and the library's
// attach/detach and thread-end paths.
#include <stdlib.h>

#include "internal.h"

namespace trelmon::mtcompat {

__thread mtc_thread_record* current_self __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

// The storage index that points at each thread's record.
volatile int32_t index_lock = 0;
platform::TlsIndex self_index = platform::kTlsInvalidIndex;

// Every live record, so that a stale or foreign handle is refused instead of used.
volatile int32_t registry_lock = 0;
mtc_thread_record* registry = nullptr;

bool ensure_self_index() {
  if (__atomic_load_n(&self_index, __ATOMIC_ACQUIRE) != platform::kTlsInvalidIndex) return true;
  spin_lock(&index_lock);
  if (self_index == platform::kTlsInvalidIndex) {
    __atomic_store_n(&self_index, platform::tls_alloc(), __ATOMIC_RELEASE);
  }
  spin_unlock(&index_lock);
  return self_index != platform::kTlsInvalidIndex;
}

mtc_thread_record* new_record() {
  auto* record = static_cast<mtc_thread_record*>(calloc(1, sizeof(mtc_thread_record)));
  if (record == nullptr) return nullptr;
  record->wake = platform::create_event(false);
  if (record->wake == nullptr) {
    free(record);
    return nullptr;
  }
  return record;
}

void register_record(mtc_thread_record* record) {
  spin_lock(&registry_lock);
  record->prev = nullptr;
  record->next = registry;
  if (registry != nullptr) registry->prev = record;
  registry = record;
  spin_unlock(&registry_lock);
}

bool set_self(mtc_thread_record* record) {
  if (!platform::tls_set(self_index, record)) return false;
  current_self = record;
  return true;
}

// The thread-end path: the record stays readable while key destructors run (so a
// destructor asking for its own thread gets the right one), then is released.
void finish_thread() {
  run_key_destructors();
  if (self_index == platform::kTlsInvalidIndex) return;
  auto* self = static_cast<mtc_thread_record*>(platform::tls_get(self_index));
  if (self == nullptr) return;
  platform::tls_set(self_index, nullptr);
  current_self = nullptr;
  spin_lock(&self->spin);
  self->flags |= MTC_THREAD_ENDED;
  bool detached = (self->flags & MTC_THREAD_DETACHED) != 0;
  spin_unlock(&self->spin);
  if (detached) free_record(self);
}

uintptr_t thread_main(void* argument) {
  auto* self = static_cast<mtc_thread_record*>(argument);
  self->id = platform::current_thread_id();
  set_self(self);
  void* result = self->start(self->argument);
  return reinterpret_cast<uintptr_t>(result);
}

// Ends a thread other than the caller; the caller holds its spin lock.
int terminate(mtc_thread_record* thread) {
  if (thread->handle == nullptr) return MTC_ESRCH;
  return platform::terminate_thread(thread->handle, 0) ? 0 : MTC_ESRCH;
}

void library_attached() {
  ensure_self_index();
  platform::add_thread_end_callback(finish_thread);
}

void library_detached() {
  platform::remove_thread_end_callback(finish_thread);
  finish_thread();
  if (self_index != platform::kTlsInvalidIndex) platform::tls_free(self_index);
  self_index = platform::kTlsInvalidIndex;
}

}  // namespace

TRELMON_LIBRARY_LIFECYCLE(library_attached, library_detached)

mtc_thread_record* adopt_current_thread() {
  if (!ensure_self_index()) return nullptr;
  auto* self = static_cast<mtc_thread_record*>(platform::tls_get(self_index));
  if (self != nullptr) {
    current_self = self;
    return self;
  }
  self = new_record();
  if (self == nullptr) return nullptr;
  self->id = platform::current_thread_id();
  self->cancel_state = MTC_CANCEL_DISABLE;
  self->flags = MTC_THREAD_DETACHED;
  if (!set_self(self)) {
    platform::close_event(self->wake);
    free(self);
    return nullptr;
  }
  register_record(self);
  return self;
}

bool lock_if_registered(mtc_thread_record* thread) {
  if (thread == nullptr) return false;
  spin_lock(&registry_lock);
  mtc_thread_record* record = registry;
  while (record != nullptr && record != thread) record = record->next;
  // Taken before the registry lock is released: free_record unlinks first and then
  // passes through this lock, so the record outlives our hold on it.
  if (record != nullptr) spin_lock(&record->spin);
  spin_unlock(&registry_lock);
  return record != nullptr;
}

void free_record(mtc_thread_record* thread) {
  spin_lock(&registry_lock);
  if (thread->prev != nullptr) thread->prev->next = thread->next;
  else registry = thread->next;
  if (thread->next != nullptr) thread->next->prev = thread->prev;
  spin_unlock(&registry_lock);
  spin_lock(&thread->spin);  // wait out anyone who found it before the unlink
  spin_unlock(&thread->spin);
  platform::close_event(thread->wake);
  if (thread->handle != nullptr) platform::close_thread(thread->handle);
  free(thread);
}

int thread_create(mtc_thread_t* thread, const mtc_attr_t* attr, mtc_start_routine start, void* argument) {
  if (thread == nullptr || start == nullptr) return MTC_EINVAL;
  if (attr != nullptr && attr->mark != MTC_ATTR_MARK) return MTC_EINVAL;
  if (!ensure_self_index()) return MTC_ENOMEM;
  auto* record = static_cast<mtc_thread_record*>(calloc(1, sizeof(mtc_thread_record)));
  if (record == nullptr) return MTC_ENOMEM;
  record->wake = platform::create_event(false);
  if (record->wake == nullptr) {
    free(record);
    return MTC_EAGAIN;
  }
  record->start = start;
  record->argument = argument;
  if (attr != nullptr && attr->detach_state == MTC_CREATE_DETACHED) record->flags = MTC_THREAD_DETACHED;
  size_t stack_size = attr != nullptr ? attr->stack_size : 0;
  record->handle = platform::create_thread_suspended(thread_main, record, stack_size);
  if (record->handle == nullptr) {
    platform::close_event(record->wake);
    free(record);
    return MTC_EAGAIN;
  }
  register_record(record);
  *thread = record;  // before it runs: a detached thread may end and free it at once
  platform::resume_thread(record->handle);
  return 0;
}

int thread_join(mtc_thread_t thread, void** result) {
  if (thread != nullptr && thread == current_self) return MTC_EDEADLK;
  if (!lock_if_registered(thread)) return MTC_ESRCH;  // names no live thread
  if ((thread->flags & (MTC_THREAD_DETACHED | MTC_THREAD_JOINING)) != 0 || thread->handle == nullptr) {
    spin_unlock(&thread->spin);
    return MTC_EINVAL;
  }
  thread->flags |= MTC_THREAD_JOINING;
  // Only a thread that accepted asynchronous cancellation is ended wherever it is;
  // with deferred cancellation it ends at its next cancellation point, and inside a
  // condition wait the wait itself acts on the request, with the mutex released.
  bool cancel = cancel_pending(thread) && thread->cancel_type == MTC_CANCEL_ASYNCHRONOUS &&
                thread->waiting_on == nullptr && (thread->flags & MTC_THREAD_ENDED) == 0;
  spin_unlock(&thread->spin);
  if (cancel) platform::terminate_thread(thread->handle, 0);
  if (platform::wait_thread(thread->handle, platform::kWaitForever) != platform::WaitResult::signaled) {
    spin_lock(&thread->spin);
    thread->flags &= ~MTC_THREAD_JOINING;
    spin_unlock(&thread->spin);
    return MTC_ESRCH;
  }
  uintptr_t code = 0;
  platform::thread_exit_code(thread->handle, code);
  if (result != nullptr) *result = reinterpret_cast<void*>(code);
  free_record(thread);
  return 0;
}

int thread_detach(mtc_thread_t thread) {
  if (!lock_if_registered(thread)) return MTC_ESRCH;  // names no live thread
  if ((thread->flags & (MTC_THREAD_DETACHED | MTC_THREAD_JOINING)) != 0) {
    spin_unlock(&thread->spin);
    return MTC_EINVAL;
  }
  thread->flags |= MTC_THREAD_DETACHED;
  bool ended = (thread->flags & MTC_THREAD_ENDED) != 0;
  spin_unlock(&thread->spin);
  if (ended) free_record(thread);  // nobody else would
  return 0;
}

mtc_thread_t thread_self() { return self_record(); }

void thread_exit(void* value) { platform::exit_thread(reinterpret_cast<uintptr_t>(value)); }

bool cancel_pending(mtc_thread_record* self) {
  return (self->flags & MTC_THREAD_CANCEL_REQUESTED) != 0 && self->cancel_state == MTC_CANCEL_ENABLE;
}

void honour_cancel() { platform::exit_thread(0); }

int thread_cancel(mtc_thread_t thread) {
  if (!lock_if_registered(thread)) return MTC_ESRCH;  // names no live thread
  thread->flags |= MTC_THREAD_CANCEL_REQUESTED;
  int rc = 0;
  if (thread->cancel_state == MTC_CANCEL_DISABLE || (thread->flags & MTC_THREAD_ENDED) != 0) {
    spin_unlock(&thread->spin);
    return 0;
  }
  if (thread == current_self) {
    bool now = thread->cancel_type == MTC_CANCEL_ASYNCHRONOUS;
    spin_unlock(&thread->spin);
    if (now) honour_cancel();
    return 0;
  }
  if ((thread->wait_flags & MTC_WAIT_BLOCKED) != 0) {
    // Blocked in a condition wait's event wait, holding nothing: end it there and
    // take it off the variable's waiters.
    mtc_cond_t* cond = thread->waiting_on;
    spin_lock(&cond->spin);
    rc = terminate(thread);
    if (rc == 0) {
      thread->wait_flags = 0;
      thread->waiting_on = nullptr;
      cond_forget_waiter(cond);
    }
    spin_unlock(&cond->spin);
  } else if (thread->waiting_on == nullptr && thread->cancel_type == MTC_CANCEL_ASYNCHRONOUS) {
    rc = terminate(thread);
  }
  // Otherwise it is between the steps of a condition wait, or has deferred
  // cancellation: it acts on the request at its next cancellation point.
  spin_unlock(&thread->spin);
  return rc;
}

void thread_testcancel() {
  mtc_thread_record* self = current_self;
  if (self == nullptr) return;
  spin_lock(&self->spin);
  bool pending = cancel_pending(self);
  spin_unlock(&self->spin);
  if (pending) honour_cancel();
}

int thread_setcancelstate(int state, int* old_state) {
  if (state != MTC_CANCEL_ENABLE && state != MTC_CANCEL_DISABLE) return MTC_EINVAL;
  mtc_thread_record* self = self_record();
  if (self == nullptr) return MTC_ENOMEM;
  spin_lock(&self->spin);
  if (old_state != nullptr) *old_state = self->cancel_state;
  self->cancel_state = state;
  spin_unlock(&self->spin);
  return 0;
}

int thread_setcanceltype(int type, int* old_type) {
  if (type != MTC_CANCEL_DEFERRED && type != MTC_CANCEL_ASYNCHRONOUS) return MTC_EINVAL;
  mtc_thread_record* self = self_record();
  if (self == nullptr) return MTC_ENOMEM;
  spin_lock(&self->spin);
  if (old_type != nullptr) *old_type = self->cancel_type;
  self->cancel_type = type;
  spin_unlock(&self->spin);
  return 0;
}

int thread_yield() {
  platform::yield_thread();
  return 0;
}

}  // namespace trelmon::mtcompat
