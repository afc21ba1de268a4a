// The process's own figures in the names every Prometheus client library uses
// (process_*), and what was built (trelmon_build_info).
#pragma once
#include <string>

namespace trelmon::tt {

// Appends them in the text exposition format. A figure the system does not give
// (no /proc) is left out rather than shown as 0.
void appendProcessMetrics(std::string& out);

}  // namespace trelmon::tt
