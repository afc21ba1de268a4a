// Counting a peer's faults, and saying when they shut it out.
#include "ingest/client_admission.h"

namespace trelmon::tt {

bool ClientAdmission::fault(const std::string& address) {
  const PeerLimits::Fault fault = limits.fault(address);
  if (fault == PeerLimits::Fault::kShutOutNow)
    log.write("peer shut out", address + " for " + std::to_string(settings.window.count()) + " s after " +
                                   std::to_string(settings.maxFaults) + " bad frames or failed authentications");
  return fault != PeerLimits::Fault::kPastTheLimit;
}

}  // namespace trelmon::tt
