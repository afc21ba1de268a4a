// Thread attributes, yield and the wall-clock time.
#include <time.h>

#include "internal.h"

namespace trelmon::mtcompat {

namespace {
// An attribute object is usable only while its mark equals MTC_ATTR_MARK. attr_init sets the mark
// and attr_destroy overwrites it, so every setter refuses a destroyed or uninitialised object with
// MTC_EINVAL.
bool valid(const mtc_attr_t* attr) { return attr != nullptr && attr->mark == MTC_ATTR_MARK; }
}  // namespace

int attr_init(mtc_attr_t* attr) {
  if (attr == nullptr) return MTC_EINVAL;
  attr->stack_size = 0;
  attr->detach_state = MTC_CREATE_JOINABLE;
  attr->mark = MTC_ATTR_MARK;
  return 0;
}

int attr_destroy(mtc_attr_t* attr) {
  if (!valid(attr)) return MTC_EINVAL;
  attr->mark = -1;
  return 0;
}

int attr_setstacksize(mtc_attr_t* attr, size_t size) {
  if (!valid(attr)) return MTC_EINVAL;
  attr->stack_size = size;
  return 0;
}

int attr_setscope(mtc_attr_t* attr, int scope) {
  // Only scopes 0 and 1 pass, and neither changes the object.
  if (!valid(attr) || (scope != 0 && scope != 1)) return MTC_EINVAL;
  return 0;  // every thread is a system thread: nothing to store
}

int attr_setdetachstate(mtc_attr_t* attr, int state) {
  if (!valid(attr) || (state != MTC_CREATE_JOINABLE && state != MTC_CREATE_DETACHED)) return MTC_EINVAL;
  attr->detach_state = state;
  return 0;
}

int getcurrenttime(struct timespec* now) {
  if (now == nullptr) return MTC_EINVAL;
  // 100 ns units since 1601 to nanoseconds since 1970.
  constexpr uint64_t kEpochDifferenceNs = 11644473600ULL * 1000000000ULL;
  // For example, a platform reading of 116444736000000000 (1970 in 100 ns units since 1601)
  // multiplies to 11644473600e9 ns, subtracts to 0, and yields tv_sec 0, tv_nsec 0.
  uint64_t ns = platform::system_time_100ns() * 100 - kEpochDifferenceNs;
  now->tv_sec = static_cast<time_t>(ns / 1000000000ULL);
  now->tv_nsec = static_cast<long>(ns % 1000000000ULL);
  return 0;
}

}  // namespace trelmon::mtcompat
