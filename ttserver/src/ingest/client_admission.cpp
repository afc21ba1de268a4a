// Counting a peer's faults, and saying when they shut it out.
#include "ingest/client_admission.h"

namespace trelmon::tt {

void ClientAdmission::fault(const std::string& address) {
  if (limits.fault(address))
    log.write("peer shut out", address + " for " + std::to_string(settings.window.count()) + " s after " +
                                   std::to_string(settings.maxFaults) + " bad frames or failed authentications");
}

}  // namespace trelmon::tt
