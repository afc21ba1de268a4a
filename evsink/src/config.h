// The library's own settings, from <installdir>/config/evsink.cfg beside the library's
// installation (<installdir>/lib/libevsink.so). A missing file means the defaults.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "client_tls.h"

namespace trelmon::evsink {

inline constexpr char kConfigFile[] = "evsink.cfg";
inline constexpr uint64_t kDefaultSpoolLimit = 256ull * 1024 * 1024;
// Seconds without a frame sent after which an open connection says HELLO again, so
// that the server (which closes connections silent for its idle timeout, 90 s by
// default) keeps it; at most a day.
inline constexpr uint64_t kDefaultKeepAlive = 20;
inline constexpr uint64_t kMaxKeepAlive = 86400;

struct LibraryConfig {
  std::string spoolDir;                     // spooldir
  uint64_t spoolLimit = kDefaultSpoolLimit;  // spoollimit: bytes of every spool file together
  uint64_t keepAlive = kDefaultKeepAlive;    // keepalive: seconds; 0 never
  TlsSettings tls;                          // tls, ca, cert, key, servername
  std::string token;                        // token, or the first line of tokenfile
  // Set when a security setting cannot be used: the library then refuses to connect
  // rather than connect with less protection than configured.
  std::string unusable;
};

// key=value lines; '#' starts a comment line; blanks around keys and values are
// dropped. Lines that are not of that form, or longer than the reader takes, are
// reported to complaints (one text per line) and skipped; a later key wins.
std::map<std::string, std::string> parseKeyValues(const std::string& text, std::string& complaints);

// The installation directory of the library in this process (<libdir>/..), or "" when
// the library cannot find its own file.
std::string installDir();

// Reads <installDir>/config/evsink.cfg; what it cannot use it says on stderr.
LibraryConfig loadConfig();

}  // namespace trelmon::evsink
