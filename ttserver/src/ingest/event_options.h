// The command-line options of the event port beyond --listen: its TLS, the client
// authentication it requires and the limits per peer.
#pragma once
#include <string>

#include "ingest/server.h"

namespace trelmon::tt {

enum class OptionResult { kNotMine, kTaken, kBad };

// Takes argv[i] (and its value, advancing i) when it is one of these options.
// kBad, with the reason in error, for a missing or malformed value.
OptionResult takeEventOption(int& i, int argc, char** argv, ServerOptions& options, std::string& error);

// The usage lines of these options.
extern const char* const kEventOptionsUsage;

}  // namespace trelmon::tt
