// ttserver without a command: the server that takes events, its viewer, or both.
#pragma once

namespace trelmon::tt {

// Takes the arguments after the program's name; returns the exit code.
int serveCommand(int argc, char** argv);

// The usage lines of the server's options.
extern const char* const kServeUsage;

}  // namespace trelmon::tt
