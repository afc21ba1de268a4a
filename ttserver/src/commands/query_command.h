// ttserver query: whole transactions and their links, as text or JSON.
#pragma once

namespace trelmon::tt {

// Takes the arguments after "query"; returns the exit code.
int queryCommand(int argc, char** argv);

extern const char* const kQueryUsage;

}  // namespace trelmon::tt
