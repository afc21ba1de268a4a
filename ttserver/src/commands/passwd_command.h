// ttserver passwd FILE USER: sets a viewer user's password.
#pragma once

namespace trelmon::tt {

// Takes the arguments after "passwd"; the password is the first line of standard
// input (asked for, without echo, on a terminal). Returns the exit code.
int passwdCommand(int argc, char** argv);

extern const char* const kPasswdUsage;

}  // namespace trelmon::tt
