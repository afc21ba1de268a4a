// The plug-in's real events for the ingest benchmark: one brokersim run with
// libflowtap.so over the example scenarios into a ttserver, read back from its store;
// and copies of them under fresh identifiers, as many as a run needs.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "ttwire.h"

namespace ingest {

// The events of one run (brokersim --threads 2 --messages messages over every example
// scenario), in the order the server stored them. Empty, with why set, on failure.
std::vector<trelmon::tt::Event> recordPluginEvents(const std::string& buildDir, const std::string& sourceDir,
                                                   const std::string& workDir, long messages, std::string& why);

// The copy-th copy of event: its FlowID, message id, ZKMBID and SFID replaced by
// identifiers that are the same for the same original and copy, and differ between
// copies (copy 0 is the event itself).
trelmon::tt::Event copyOf(const trelmon::tt::Event& event, unsigned long copy);

// count events: copies first, first+1, ... of the sample (the last one cut short).
std::vector<trelmon::tt::Event> workload(const std::vector<trelmon::tt::Event>& sample, size_t count,
                                         unsigned long first);

}  // namespace ingest
