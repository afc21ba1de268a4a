// ttserver passwd: reads one password line and writes its hash to the password file.
#include "commands/passwd_command.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "commands/command_args.h"
#include "viewer/password_file.h"

namespace trelmon::tt {

const char* const kPasswdUsage = "ttserver passwd FILE USER   (sets USER's password, read from standard input)\n";

namespace {

// Longer passwords are refused rather than cut.
constexpr size_t kMaxPasswordLine = 1100;

// The first line of standard input, without its line end; false when it is too long.
bool readPassword(const char* user, std::string& password) {
  char buffer[kMaxPasswordLine];
  termios saved{};
  const bool terminal = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSAFLUSH, &quiet);
    std::fprintf(stderr, "password for %s: ", user);
  }
  if (std::fgets(buffer, sizeof buffer, stdin) != nullptr) password = buffer;
  if (terminal) {
    ::tcsetattr(0, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  if (!password.empty() && password.back() == '\n') {
    password.pop_back();
  } else if (password.size() == sizeof buffer - 1) {
    return false;
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return true;
}

}  // namespace

int passwdCommand(int argc, char** argv) {
  if (argc != 2) return refuseArguments("passwd", "expected a password file and a user name", kPasswdUsage);
  const char* file = argv[0];
  const char* user = argv[1];
  std::string password;
  if (!readPassword(user, password)) {
    std::fprintf(stderr, "ttserver passwd: the password is too long\n");
    return 1;
  }
  std::string error;
  if (!PasswordFile::setPassword(file, user, password, error)) {
    std::fprintf(stderr, "ttserver passwd: %s\n", error.c_str());
    return 1;
  }
  std::printf("ttserver passwd: %s's password set in %s\n", user, file);
  return 0;
}

}  // namespace trelmon::tt
