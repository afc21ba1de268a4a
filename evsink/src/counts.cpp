// The process-wide counters of the library.
#include "counts.h"

namespace trelmon::evsink {

Counters& counters() {
  static Counters all;  // atomics only: usable from any thread at any time while loaded
  return all;
}

}  // namespace trelmon::evsink
