// Reading the event port's security and limit options.
#include "ingest/event_options.h"

#include <cerrno>
#include <cstdlib>

namespace trelmon::tt {
namespace {

// Accepts only 1 to 9 decimal digits, so signs, spaces and empty text are refused and the largest
// value, 999999999, fits the unsigned long that strtoul returns without overflow; out is written
// only on success, and leading zeros are allowed ("007" gives 7).
bool parseCount(const std::string& text, size_t& out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::strtoul(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

const char* const kEventOptionsUsage =
    "Event port security (--listen tls:HOST:PORT speaks TLS 1.2 or newer):\n"
    "  --tls-cert PEM --tls-key PEM   the server's certificate chain and key (needed for tls:)\n"
    "  --tls-client-ca PEM            require client certificates signed by this CA\n"
    "  --token-file FILE              require the token on FILE's first line in every HELLO\n"
    "Limits per peer address (0: none):\n"
    "  --peer-connections N           connections open at once (default 256)\n"
    "  --peer-faults N                bad frames and failed authentications within the\n"
    "                                 window (default 100); past it the peer's connections\n"
    "                                 are closed at once for a window\n"
    "  --peer-window SECONDS          that window (default 60)\n"
    "Limits of the whole event port:\n"
    "  --connections N                connections open at once from all peers (default\n"
    "                                 1024; 0: none)\n"
    "  --frame-memory BYTES           memory for frames longer than 64 KiB, all connections\n"
    "                                 together (default 67108864); a connection whose long\n"
    "                                 frame finds none is closed, and its client sends again\n"
    "  --idle-timeout SECONDS         a connection past HELLO that sends nothing this long\n"
    "                                 is closed (default 90; the tracking library keeps its\n"
    "                                 connection alive every 20 s)\n";

// The name picks a target: file options point at a string of options.security, count options at a
// size_t, and --peer-window and --idle-timeout at locals, because options keep those two as
// seconds and they are converted only after the value passes.
OptionResult takeEventOption(int& i, int argc, char** argv, ServerOptions& options, std::string& error) {
  const std::string name = argv[i];
  std::string* file = nullptr;
  size_t* count = nullptr;
  size_t window = 0;
  size_t idle = 0;
  EventSecurityOptions& s = options.security;
  if (name == "--tls-cert") file = &s.certFile;
  else if (name == "--tls-key") file = &s.keyFile;
  else if (name == "--tls-client-ca") file = &s.clientCaFile;
  else if (name == "--token-file") file = &s.tokenFile;
  else if (name == "--peer-connections") count = &options.limits.maxConnections;
  else if (name == "--peer-faults") count = &options.limits.maxFaults;
  else if (name == "--peer-window") count = &window;
  else if (name == "--connections") count = &options.limits.maxServerConnections;
  else if (name == "--frame-memory") count = &options.frameMemory;
  else if (name == "--idle-timeout") count = &idle;
  else return OptionResult::kNotMine;
  // A missing value is checked before i moves, so i stays on the option name when kBad is
  // returned.
  if (i + 1 >= argc) {
    error = name + " needs a value";
    return OptionResult::kBad;
  }
  // Advances i past the value, so the caller's loop goes on at the next argument.
  const std::string value = argv[++i];
  if (file != nullptr) {
    *file = value;
    return OptionResult::kTaken;
  }
  // Only the window and the idle timeout must be positive; the other counts take 0. For example,
  // "--peer-window 0" parses to 0 and then fails with "--peer-window '0' is not a positive
  // number".
  const bool positive = count == &window || count == &idle;
  if (!parseCount(value, *count) || (positive && *count == 0)) {
    error = name + " '" + value + "' is not a " + (positive ? "positive " : "") + "number";
    return OptionResult::kBad;
  }
  // The seconds are stored only after the check above, so a refused window or timeout leaves
  // options unchanged.
  if (count == &window) options.limits.window = std::chrono::seconds(window);
  if (count == &idle) options.idleTimeout = std::chrono::seconds(idle);
  return OptionResult::kTaken;
}

}  // namespace trelmon::tt
